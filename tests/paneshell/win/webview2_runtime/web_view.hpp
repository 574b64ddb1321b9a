// The test runtime's web view. Part of the runtime's one translation unit
// (exports.cpp).
#pragma once

#include "channel_page_player.hpp"
#include "event_args.hpp"

namespace {

// ---- The web view ----

void run_rules(const std::string& kind, const std::string& text);

// Completion values of ExecuteScript. Nothing is evaluated: a script succeeds
// unless a failure rule matches it. The backend's wrapper for runtimes without
// ICoreWebView2_21 (`try {...;true} catch (e) {...}`) completes with `true`,
// or with [false, message] when the script throws; any other script completes
// with null, success or not, as the real runtime reports a thrown exception.
std::wstring completion_value(const std::string& script, const FailRule* failure, bool gone) {
  if (gone) return wide(gone_completion(script));
  // The wrapper may sit inside the block of a document's condition.
  std::size_t start = script.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && script.compare(start, 4, "if (") == 0) {
    const std::size_t block = script.find("{", start);
    if (block != std::string::npos) start = script.find_first_not_of(" \t\r\n", block + 1);
  }
  const bool wrapped = start != std::string::npos && script.compare(start, 4, "try ") == 0 &&
                       script.find("catch (") != std::string::npos;
  if (!wrapped) return L"null";
  if (!failure) return L"true";
  return wide(json::array({false, failure->message}).dump());
}

const FailRule* failure_for(const std::string& script, std::vector<FailRule>& rules) {
  for (const FailRule& rule : rules) {
    if (script.find(rule.contains) != std::string::npos) return &rule;
  }
  return nullptr;
}

// A new document's number, unique in the record.
int next_document() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  return ++r.documents;
}

// The web view: its documents and navigations as a backend sees them.
//
// A new web view shows an initial about:blank document; scripts evaluated
// there succeed and are lost with it. A navigation starts (NavigationStarting,
// which a handler may cancel), may be overtaken by a later one (its
// NavigationCompleted then fails), commits a new document (ContentLoading),
// and completes (NavigationCompleted). A script evaluated while a navigation
// is on its way runs in the document that navigation commits, as the real
// runtime runs "a script after NavigationStarting in the new document"; each
// script's event says the document it ran in (null while it waits for one).
class WebView final : public Object<WebView, wv::ICoreWebView2_21>, Bound {
 public:
  explicit WebView(std::shared_ptr<Session> session)
      : Bound(std::move(session)), document_(next_document()) {
    edit_record([&](json& record) {
      record["documents"].push_back(
          {{"id", document_}, {"uri", source_}, {"navigation", 0}, {"error_page", false}});
    });
  }
  ~WebView() override {
    if (session_->webview == this) session_->webview = nullptr;
  }
  bool answers(const IID& id) const {
    return same(id, wv::ICoreWebView2::iid) || same(id, wv::ICoreWebView2_3::iid) ||
           same(id, wv::ICoreWebView2_4::iid) ||
           (same(id, wv::ICoreWebView2_21::iid) && runtime().webview21);
  }

  HRESULT STDMETHODCALLTYPE get_Settings(wv::ICoreWebView2Settings** settings) override {
    ON_RUNTIME_THREAD("ICoreWebView2::get_Settings");
    if (!settings) return E_POINTER;
    if (closed_) return after_close("ICoreWebView2::get_Settings");
    if (!settings_) settings_ = make<Settings>(session_);
    settings_->AddRef();
    *settings = settings_.get();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    ON_RUNTIME_THREAD("ICoreWebView2::get_Source");
    if (!uri) return E_POINTER;
    *uri = co_text(wide(source_));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    ON_RUNTIME_THREAD("ICoreWebView2::Navigate");
    if (!uri) return E_INVALIDARG;
    if (closed_) return after_close("ICoreWebView2::Navigate");
    const std::string target = utf8(uri);
    note({{"kind", "navigate"}, {"uri", target}});
    run_rules("navigate", target);
    // Under way at once; its NavigationStarting comes after the call.
    const std::uint64_t id = begin(target, false, false);
    session_->post([self = Ref<WebView>(this), id] { self->announce(id); });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    ON_RUNTIME_THREAD("ICoreWebView2::NavigateToString");
    if (!html) return E_INVALIDARG;
    if (closed_) return after_close("ICoreWebView2::NavigateToString");
    note({{"kind", "navigate_to_string"}, {"html", utf8(html)}});
    HRESULT refused = S_OK;
    {
      Runtime& r = runtime();
      std::lock_guard lock(r.mutex);
      refused = r.navigate_to_string_result;
    }
    if (FAILED(refused)) return refused;
    // A document of its own, shown as about:blank.
    const std::uint64_t id = begin("about:blank", false, false);
    session_->post([self = Ref<WebView>(this), id] { self->announce(id); });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Reload() override {
    ON_RUNTIME_THREAD("ICoreWebView2::Reload");
    if (closed_) return after_close("ICoreWebView2::Reload");
    note({{"kind", "reload"}, {"uri", source_}});
    const std::uint64_t id = begin(source_, false, false);
    session_->post([self = Ref<WebView>(this), id] { self->announce(id); });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(wv::ICoreWebView2NavigationStartingEventHandler* handler,
                         wv::EventRegistrationToken* token) override {
    ON_RUNTIME_THREAD("ICoreWebView2::add_NavigationStarting");
    return add(starting_handlers_, handler, token, "NavigationStarting handler");
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(wv::EventRegistrationToken token) override {
    ON_RUNTIME_THREAD("ICoreWebView2::remove_NavigationStarting");
    return remove(starting_handlers_, token, "remove_NavigationStarting");
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(wv::ICoreWebView2ContentLoadingEventHandler* handler,
                                               wv::EventRegistrationToken* token) override {
    ON_RUNTIME_THREAD("ICoreWebView2::add_ContentLoading");
    return add(loading_handlers_, handler, token, "ContentLoading handler");
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(wv::EventRegistrationToken token) override {
    ON_RUNTIME_THREAD("ICoreWebView2::remove_ContentLoading");
    return remove(loading_handlers_, token, "remove_ContentLoading");
  }
  HRESULT STDMETHODCALLTYPE
  add_NavigationCompleted(wv::ICoreWebView2NavigationCompletedEventHandler* handler,
                          wv::EventRegistrationToken* token) override {
    ON_RUNTIME_THREAD("ICoreWebView2::add_NavigationCompleted");
    return add(navigation_handlers_, handler, token, "NavigationCompleted handler");
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(wv::EventRegistrationToken token) override {
    ON_RUNTIME_THREAD("ICoreWebView2::remove_NavigationCompleted");
    return remove(navigation_handlers_, token, "remove_NavigationCompleted");
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(wv::ICoreWebView2ProcessFailedEventHandler* handler,
                                              wv::EventRegistrationToken* token) override {
    ON_RUNTIME_THREAD("ICoreWebView2::add_ProcessFailed");
    return add(failed_handlers_, handler, token, "ProcessFailed handler");
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(wv::EventRegistrationToken token) override {
    ON_RUNTIME_THREAD("ICoreWebView2::remove_ProcessFailed");
    return remove(failed_handlers_, token, "remove_ProcessFailed");
  }
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(wv::ICoreWebView2WebMessageReceivedEventHandler* handler,
                         wv::EventRegistrationToken* token) override {
    ON_RUNTIME_THREAD("ICoreWebView2::add_WebMessageReceived");
    return add(message_handlers_, handler, token, "WebMessageReceived handler");
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(wv::EventRegistrationToken token) override {
    ON_RUNTIME_THREAD("ICoreWebView2::remove_WebMessageReceived");
    return remove(message_handlers_, token, "remove_WebMessageReceived");
  }
  HRESULT STDMETHODCALLTYPE
  add_NewWindowRequested(wv::ICoreWebView2NewWindowRequestedEventHandler* handler,
                         wv::EventRegistrationToken* token) override {
    ON_RUNTIME_THREAD("ICoreWebView2::add_NewWindowRequested");
    return add(window_handlers_, handler, token, "NewWindowRequested handler");
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(wv::EventRegistrationToken token) override {
    ON_RUNTIME_THREAD("ICoreWebView2::remove_NewWindowRequested");
    return remove(window_handlers_, token, "remove_NewWindowRequested");
  }
  HRESULT STDMETHODCALLTYPE
  add_DownloadStarting(wv::ICoreWebView2DownloadStartingEventHandler* handler,
                       wv::EventRegistrationToken* token) override {
    ON_RUNTIME_THREAD("ICoreWebView2_4::add_DownloadStarting");
    return add(download_handlers_, handler, token, "DownloadStarting handler");
  }
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(wv::EventRegistrationToken token) override {
    ON_RUNTIME_THREAD("ICoreWebView2_4::remove_DownloadStarting");
    return remove(download_handlers_, token, "remove_DownloadStarting");
  }

  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    ON_RUNTIME_THREAD("ICoreWebView2::AddScriptToExecuteOnDocumentCreated");
    if (!script) return E_INVALIDARG;
    if (closed_) return after_close("ICoreWebView2::AddScriptToExecuteOnDocumentCreated");
    const std::string text = utf8(script);
    const std::string id = "injected-" + std::to_string(++injected_);
    {
      Runtime& r = runtime();
      std::lock_guard lock(r.mutex);
      take_key(r, text);
    }
    note({{"kind", "inject"}, {"script", text}, {"id", id}});
    player_.script_added(text);
    run_rules("inject", text);
    auto own = own_interface(handler, "AddScriptToExecuteOnDocumentCreated handler");
    if (!own) return E_NOINTERFACE;
    session_->post([own, id] { own->Invoke(S_OK, wide(id).c_str()); });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, wv::ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    ON_RUNTIME_THREAD("ICoreWebView2::ExecuteScript");
    if (!script) return E_INVALIDARG;
    if (closed_) return after_close("ICoreWebView2::ExecuteScript");
    const std::string text = utf8(script);
    bool hold = false;
    std::optional<FailRule> failure;
    {
      Runtime& r = runtime();
      std::lock_guard lock(r.mutex);
      take_key(r, text);
      const FailRule* found = failure_for(text, r.failures);
      hold = found && found->hold;
      if (found && !hold) failure = *found;
    }
    Ref<wv::ICoreWebView2ExecuteScriptCompletedHandler> own;
    if (handler) {  // a handler is optional here
      own = own_interface(handler, "ExecuteScript handler");
      if (!own) return E_NOINTERFACE;
    }
    std::function<void(bool)> complete;
    if (own) {
      complete = [session = session_, own, text, failure](bool gone) {
        const std::wstring value = completion_value(text, failure ? &*failure : nullptr, gone);
        session->post([own, value] { own->Invoke(S_OK, value.c_str()); });
      };
    }
    evaluate(text, false, hold, own ? Ref<IUnknown>(own.get()) : Ref<IUnknown>(),
             std::move(complete));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ExecuteScriptWithResult(
      LPCWSTR script, wv::ICoreWebView2ExecuteScriptWithResultCompletedHandler* handler) override {
    ON_RUNTIME_THREAD("ICoreWebView2_21::ExecuteScriptWithResult");
    if (!runtime().webview21)
      problem("ExecuteScriptWithResult called on a runtime that does not offer it");
    if (!script || !handler) return E_INVALIDARG;
    if (closed_) return after_close("ICoreWebView2_21::ExecuteScriptWithResult");
    const std::string text = utf8(script);
    bool hold = false;
    std::optional<FailRule> failure;
    {
      Runtime& r = runtime();
      std::lock_guard lock(r.mutex);
      take_key(r, text);
      const FailRule* found = failure_for(text, r.failures);
      hold = found && found->hold;
      if (found && !hold) failure = *found;
    }
    auto own = own_interface(handler, "ExecuteScriptWithResult handler");
    if (!own) return E_NOINTERFACE;
    evaluate(text, true, hold, Ref<IUnknown>(own.get()),
             [session = session_, own, text, failure](bool gone) {
               auto result =
                   make<ScriptResult>(failure && !gone ? &*failure : nullptr,
                                      gone ? std::optional(gone_completion(text)) : std::nullopt);
               session->post([own, result] { own->Invoke(S_OK, result.get()); });
             });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(
      LPCWSTR host, LPCWSTR folder, wv::COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND access) override {
    ON_RUNTIME_THREAD("ICoreWebView2_3::SetVirtualHostNameToFolderMapping");
    if (!host || !folder) return E_INVALIDARG;
    if (closed_) return after_close("ICoreWebView2_3::SetVirtualHostNameToFolderMapping");
    if (wcslen(folder) >= MAX_PATH) return E_INVALIDARG;  // "must not exceed MAX_PATH"
    note({{"kind", "virtual_host"},
          {"host", utf8(host)},
          {"folder", utf8(folder)},
          {"access", static_cast<int>(access)}});
    return S_OK;
  }

  // ---- What the hooks and the script make the page do; on the runtime's thread ----

  // A navigation the page (or the user) starts: its NavigationStarting is
  // raised at once. Its id, or 0 when a handler cancelled it.
  std::uint64_t navigate_page(const std::string& uri, bool user_initiated) {
    if (closed_) return 0;
    note({{"kind", "page_navigates"}, {"uri", uri}, {"user_initiated", user_initiated}});
    const std::uint64_t id = begin(uri, user_initiated, false);
    return announce(id) ? id : 0;
  }

  // The navigation `id` commits its document: ContentLoading (an error page
  // when `error_page`). False when it is not the navigation on its way.
  bool commit(std::uint64_t id, bool error_page) {
    if (closed_ || !pending_ || pending_->id != id) return false;
    const Navigation navigation = *std::exchange(pending_, std::nullopt);
    source_ = navigation.uri;
    document_ = next_document();
    crashed_ = false;
    hung_ = 0;  // the new document has a renderer that answers
    note({{"kind", "content_loading"},
          {"error_page", error_page},
          {"uri", source_},
          {"navigation", id},
          {"document", document_}});
    edit_record([&](json& record) {
      record["documents"].push_back(
          {{"id", document_}, {"uri", source_}, {"navigation", id}, {"error_page", error_page}});
    });
    // The host hears of the commit as a message of its own, before anything
    // the document posts.
    session_->post([self = Ref<WebView>(this), error_page, id] {
      if (self->closed_) return;
      auto args = make<ContentLoadingArgs>(error_page, id);
      for (const auto& handler : handlers_copy(self->loading_handlers_))
        handler->Invoke(self.get(), args.get());
    });
    page_committed(error_page);
    land_queued();
    return true;
  }

  // The navigation `id` completes: NavigationCompleted.
  bool finish(std::uint64_t id, bool success) {
    if (closed_) return false;
    note({{"kind", "navigation_completed"},
          {"success", success},
          {"uri", source_},
          {"navigation", id}});
    auto args = make<NavigationArgs>(success, id);
    for (const auto& handler : handlers_copy(navigation_handlers_))
      handler->Invoke(this, args.get());
    return true;
  }

  // Commits the navigation on its way, or else a reload of the current
  // address (NavigationStarting first); the navigation's id, or 0 when there
  // is none (closed, or the reload was cancelled).
  std::uint64_t content_loading(bool error_page) {
    if (closed_) return 0;
    std::uint64_t id = pending_ ? pending_->id : 0;
    if (!id) {
      id = begin(source_, false, false);
      if (!announce(id)) return 0;
    }
    return commit(id, error_page) ? id : 0;
  }

  // The page asks for a new window (a target=_blank link, window.open):
  // true when a handler took it; otherwise the runtime opens a window of its own.
  bool new_window(const std::string& uri, bool user_initiated) {
    auto args = make<NewWindowArgs>(uri, user_initiated);
    for (const auto& handler : handlers_copy(window_handlers_)) handler->Invoke(this, args.get());
    note({{"kind", args->handled ? "new_window_handled" : "popup_opened"}, {"uri", uri}});
    return args->handled;
  }

  // A response the view cannot show starts a download: true when a handler
  // cancelled it.
  bool download(const std::string& uri) {
    auto args = make<DownloadArgs>();
    for (const auto& handler : handlers_copy(download_handlers_)) handler->Invoke(this, args.get());
    note({{"kind", args->cancelled ? "download_cancelled" : "download_started"}, {"uri", uri}});
    return args->cancelled;
  }

  // One of the runtime's processes failed. The render process (1) takes the
  // document with it: scripts on their way never complete, nor do any until
  // a navigation commits a new document; the view shows an error page.
  void process_failed(int kind) {
    note({{"kind", "process_failed"}, {"process_failed_kind", kind}});
    if (kind == wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
        kind == wv::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      crashed_ = true;
      hung_ = 0;
      lost_ += held_.size() + queued_.size();
      held_.clear();
      queued_.clear();
      pending_.reset();
      document_ = next_document();
      edit_record([&](json& record) {
        record["documents"].push_back(
            {{"id", document_}, {"uri", source_}, {"navigation", 0}, {"error_page", true}});
      });
    }
    auto args = make<ProcessFailedArgs>(kind);
    ++raising_failure_;
    for (const auto& handler : handlers_copy(failed_handlers_)) handler->Invoke(this, args.get());
    --raising_failure_;
  }
  // A ProcessFailed handler is running.
  bool raising_failure() const { return raising_failure_ > 0; }
  void report_unresponsive(int hang, int interval_ms);

  // The page's renderer stops answering (a script in an endless loop): the
  // scripts evaluated from now on never complete, and the runtime raises
  // ProcessFailed (RENDER_PROCESS_UNRESPONSIVE) every `interval_ms` for as
  // long as it lasts, which is until a navigation commits a new document or
  // the render process exits.
  void hang(int interval_ms) {
    static std::atomic<int> hangs{0};
    const int hang = ++hangs;
    hung_ = hang;
    note({{"kind", "page_hangs"}});
    report_unresponsive(hang, interval_ms);
  }

  bool post_message(const std::string& source, const json& message) {
    if (closed_) return false;
    note({{"kind", "message"}, {"source", source}, {"message", message}});
    auto args = make<MessageArgs>(source, message);
    for (const auto& handler : handlers_copy(message_handlers_)) handler->Invoke(this, args.get());
    return true;
  }

  const std::string& source() const { return source_; }
  int document() const { return document_; }

  // The current document's script calls the host operation `name`: the call
  // goes out with the document's key, or waits for one. The call's id, or
  // empty when no channel script runs in the document.
  std::string page_call(const std::string& name, const json& args) {
    return player_.call(document_, name, args);
  }

  // Controller::Close, or the browser process gone: the view is gone, its
  // handlers are let go.
  void close() {
    closed_ = true;
    starting_handlers_.clear();
    loading_handlers_.clear();
    navigation_handlers_.clear();
    message_handlers_.clear();
    failed_handlers_.clear();
    window_handlers_.clear();
    download_handlers_.clear();
    settings_.reset();
    held_.clear();  // held scripts never complete
    queued_.clear();
  }

 private:
  template <typename H>
  using Handlers = std::map<std::int64_t, Ref<H>>;

  struct Navigation {
    std::uint64_t id = 0;
    std::string uri;
    bool user_initiated = false;
    bool redirected = false;
  };
  struct Queued {
    std::size_t event;  // the script's event in the record
    std::string text;
    bool hold;
    Ref<IUnknown> handler;
    std::function<void(bool gone)> complete;
  };
  // A script runs in the current document; false when its condition names
  // another document, so that nothing of it ran.
  bool run_in_page(const std::string& text) {
    if (!player_.admits(document_, text)) return false;
    leave_marks(text);
    player_.run(document_, text);
    return true;
  }

  // A script that calls __contract_mark('<mark>') leaves that mark in the
  // document it runs in (the window contract's marks).
  void leave_marks(const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t at = text.find("__contract_mark('"); at != std::string::npos;
         at = text.find("__contract_mark('", at + 1)) {
      if (auto mark = channel_script::quoted_after(text, "__contract_mark('", at))
        found.push_back(*mark);
    }
    if (found.empty()) return;
    edit_record([&](json& record) {
      for (const auto& mark : found) record["marks"][std::to_string(document_)].push_back(mark);
    });
  }

 public:
  // The current document's script fires `count` calls of `name` at once, with
  // the arguments [i, args...] for i = 1..count.
  bool page_fires(const std::string& name, const json& args, int count) {
    if (!player_.has_page(document_)) return false;
    for (int i = 1; i <= count; ++i) {
      json with = json::array({i});
      for (const auto& arg : args) with.push_back(arg);
      page_call(name, with);
    }
    return true;
  }

 private:
  // A document the channel's script runs in is committed; its first lines
  // run (the calls the test asked for, and reloads while some are due).
  void page_committed(bool error_page) {
    if (error_page || !player_.plays()) return;
    player_.committed(document_, source_);
    json calls;
    bool reload = false;
    {
      Runtime& r = runtime();
      std::lock_guard lock(r.mutex);
      calls = r.first_line_calls;
      if (r.reloads_at_start > 0) {
        --r.reloads_at_start;
        reload = true;
      }
    }
    for (const auto& call : calls)
      page_call(call.value("name", std::string()), call.value("args", json::array()));
    if (reload) {
      note({{"kind", "page_reloads"}, {"document", document_}});
      const std::uint64_t id = begin(source_, false, false);
      session_->post([self = Ref<WebView>(this), id] { self->announce(id); });
    }
  }

  // A navigation under way from now on; one still on its way is overtaken.
  std::uint64_t begin(const std::string& uri, bool user_initiated, bool redirected) {
    const std::uint64_t id = ++navigations_;
    if (pending_) {
      const std::uint64_t overtaken = pending_->id;
      session_->post([self = Ref<WebView>(this), overtaken] { self->finish(overtaken, false); });
    }
    pending_ = Navigation{id, uri, user_initiated, redirected};
    return id;
  }

  // Raises NavigationStarting for `id` if it is still the one on its way;
  // false when a handler cancelled it (it then completes as failed).
  bool announce(std::uint64_t id) {
    if (closed_ || !pending_ || pending_->id != id) return false;
    const Navigation navigation = *pending_;
    note({{"kind", "navigation_starting"},
          {"uri", navigation.uri},
          {"navigation", id},
          {"user_initiated", navigation.user_initiated}});
    auto args = make<NavigationStartingArgs>(navigation.uri, navigation.user_initiated,
                                             navigation.redirected, id);
    for (const auto& handler : handlers_copy(starting_handlers_)) handler->Invoke(this, args.get());
    if (!pending_ || pending_->id != id) return false;  // overtaken meanwhile
    if (args->cancelled && navigation.uri == "about:blank") {
      // The runtime cannot cancel a navigation to about:blank: it ignores
      // the cancel, and the empty document commits.
      note({{"kind", "navigation_cancel_ignored"}, {"uri", navigation.uri}, {"navigation", id}});
      args->cancelled = false;
    }
    if (args->cancelled) {
      note({{"kind", "navigation_cancelled"}, {"uri", navigation.uri}, {"navigation", id}});
      pending_.reset();
      land_queued();
      session_->post([self = Ref<WebView>(this), id] { self->finish(id, false); });
      return false;
    }
    bool automatic = false;
    {
      Runtime& r = runtime();
      std::lock_guard lock(r.mutex);
      automatic = r.auto_load;
    }
    if (automatic) {
      session_->post([self = Ref<WebView>(this), id] {
        if (self->commit(id, false)) self->session_->post([self, id] { self->finish(id, true); });
      });
    }
    return true;
  }

  // A script evaluated now: it runs in the current document, or in the one
  // that the navigation on its way commits; after the render process died it
  // runs nowhere and never completes.
  void evaluate(const std::string& text, bool with_result, bool hold, Ref<IUnknown> handler,
                std::function<void(bool gone)> complete) {
    std::size_t event = 0;
    const bool waits = pending_.has_value();
    edit_record([&](json& record) {
      event = record["events"].size();
      record["events"].push_back({{"kind", "script"},
                                  {"script", text},
                                  {"with_result", with_result},
                                  {"held", hold},
                                  {"document", waits || crashed_ ? json() : json(document_)}});
    });
    run_rules("script", text);
    if (crashed_) {
      ++lost_;
      return;
    }
    if (hung_ && !waits) {
      // The renderer does not answer: the script never completes.
      edit_record([&](json& record) { record["events"][event]["hung"] = true; });
      if (handler) held_.push_back(std::move(handler));
      return;
    }
    Queued script{event, text, hold, std::move(handler), std::move(complete)};
    if (waits) {
      queued_.push_back(std::move(script));
    } else {
      run(std::move(script));
    }
  }

  void run(Queued script) {
    const bool ran = run_in_page(script.text);
    if (!ran) {
      edit_record([&](json& record) { record["events"][script.event]["gone"] = true; });
    }
    if (script.hold) {
      if (script.handler) held_.push_back(std::move(script.handler));
    } else if (script.complete) {
      script.complete(!ran);
    }
  }

  // The scripts that waited for a document run in the current one.
  void land_queued() {
    auto waiting = std::exchange(queued_, {});
    for (auto& script : waiting) {
      edit_record([&](json& record) { record["events"][script.event]["document"] = document_; });
      run(std::move(script));
    }
  }

  template <typename H>
  static std::vector<Ref<H>> handlers_copy(const Handlers<H>& handlers) {
    std::vector<Ref<H>> copy;
    for (const auto& [token, handler] : handlers) copy.push_back(handler);
    return copy;
  }

  template <typename H>
  HRESULT add(Handlers<H>& handlers, H* handler, wv::EventRegistrationToken* token,
              const char* name) {
    if (!handler || !token) return E_POINTER;
    if (closed_) return after_close(name);
    auto own = own_interface(handler, name);
    if (!own) return E_NOINTERFACE;
    token->value = ++tokens_;
    handlers.emplace(token->value, own);
    return S_OK;
  }

  template <typename H>
  HRESULT remove(Handlers<H>& handlers, wv::EventRegistrationToken token, const char* name) {
    // Removing after Close is what a backend does on its way out: nothing is left to remove.
    if (handlers.erase(token.value) == 0 && !closed_) {
      problem(std::string(name) + ": unknown token " + std::to_string(token.value));
    }
    return S_OK;
  }

  HRESULT after_close(const char* method) {
    note({{"kind", "after_close"}, {"method", method}});
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }

  std::string source_ = "about:blank";
  int document_;  // the one shown now; first the initial about:blank
  std::uint64_t navigations_ = 0;
  std::optional<Navigation> pending_;  // the navigation on its way, if any
  std::vector<Queued> queued_;         // scripts for the document it commits
  bool crashed_ = false;               // the render process died; no document runs scripts
  int hung_ = 0;                       // the hang of the page's renderer going on; 0: none
  int raising_failure_ = 0;            // ProcessFailed handlers running
  ChannelPagePlayer player_{[this](const std::string& uri, const std::string& text) {
    session_->post([self = Ref<WebView>(this), uri, text] { self->post_message(uri, json(text)); });
  }};
  std::size_t lost_ = 0;  // scripts that will never complete
  Ref<Settings> settings_;
  Handlers<wv::ICoreWebView2NavigationStartingEventHandler> starting_handlers_;
  Handlers<wv::ICoreWebView2ContentLoadingEventHandler> loading_handlers_;
  Handlers<wv::ICoreWebView2NavigationCompletedEventHandler> navigation_handlers_;
  Handlers<wv::ICoreWebView2WebMessageReceivedEventHandler> message_handlers_;
  Handlers<wv::ICoreWebView2ProcessFailedEventHandler> failed_handlers_;
  Handlers<wv::ICoreWebView2NewWindowRequestedEventHandler> window_handlers_;
  Handlers<wv::ICoreWebView2DownloadStartingEventHandler> download_handlers_;
  std::vector<Ref<IUnknown>> held_;
  std::int64_t tokens_ = 0;
  int injected_ = 0;
  bool closed_ = false;
};

}  // namespace
