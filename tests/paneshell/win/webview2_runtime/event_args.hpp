// The event arguments, results and settings the test runtime hands out. Part
// of the runtime's one translation unit (exports.cpp).
#pragma once

#include "com_plumbing.hpp"

namespace {

// ---- Event arguments and results ----

class NavigationArgs final
    : public Object<NavigationArgs, wv::ICoreWebView2NavigationCompletedEventArgs> {
 public:
  // Both values are fixed at construction, so a handler gets the same answers however often it
  // asks and however long it keeps the object. The getters refuse a null out pointer with
  // E_POINTER and otherwise succeed.
  NavigationArgs(bool success, std::uint64_t navigation)
      : success_(success), navigation_(navigation) {}
  // Accepts the id of the one interface the class implements. The other classes here do the same,
  // except Settings, whose answer also depends on the runtime's configuration.
  bool answers(const IID& id) const { return same(id, iid); }
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = success_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
    if (!value) return E_POINTER;
    *value = navigation_;
    return S_OK;
  }

 private:
  bool success_;
  std::uint64_t navigation_;
};

// Holds the number of its navigation as NavigationArgs does, so that a handler can match the
// commit of a document with its completion.
class ContentLoadingArgs final
    : public Object<ContentLoadingArgs, wv::ICoreWebView2ContentLoadingEventArgs> {
 public:
  ContentLoadingArgs(bool error_page, std::uint64_t navigation)
      : error_page_(error_page), navigation_(navigation) {}
  bool answers(const IID& id) const { return same(id, iid); }
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = error_page_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
    if (!value) return E_POINTER;
    *value = navigation_;
    return S_OK;
  }

 private:
  bool error_page_;
  std::uint64_t navigation_;
};

// A BOOL the backend hands in, checked as the runtime's own setters would.
bool take_bool(BOOL value, const char* what) {
  // An odd value is put on record but still taken, as true: 2 adds a problem and returns true,
  // while 0 and 1 pass without one. problem() locks the runtime's mutex, which is not recursive,
  // so no caller may hold it here or in the setters that use this function.
  if (value != TRUE && value != FALSE)
    problem(std::string(what) + ": a BOOL that is neither TRUE nor FALSE");
  return value != FALSE;
}

class NavigationStartingArgs final
    : public Object<NavigationStartingArgs, wv::ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::string uri, bool user_initiated, bool redirected,
                         std::uint64_t navigation)
      : uri_(std::move(uri)),
        user_initiated_(user_initiated),
        redirected_(redirected),
        navigation_(navigation) {}
  bool answers(const IID& id) const { return same(id, iid); }
  // The text is kept narrow and converted anew for each call, so each caller gets a string of its
  // own. By the WebView2 convention the caller frees it with CoTaskMemFree.
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
    if (!value) return E_POINTER;
    *value = co_text(wide(uri_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = user_initiated_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = redirected_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    // The handler's decision is only stored here. Nothing is cancelled by the call itself, and a
    // later call overrides an earlier one.
    cancelled = take_bool(value, "put_Cancel");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
    if (!value) return E_POINTER;
    *value = navigation_;
    return S_OK;
  }
  // Public because the class has no getter for it: code that holds the concrete type reads the
  // decision directly. It starts false, so a handler that never calls put_Cancel leaves the
  // navigation uncancelled.
  bool cancelled = false;

 private:
  std::string uri_;
  bool user_initiated_;
  bool redirected_;
  std::uint64_t navigation_;
};

class NewWindowArgs final
    : public Object<NewWindowArgs, wv::ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::string uri, bool user_initiated)
      : uri_(std::move(uri)), user_initiated_(user_initiated) {}
  bool answers(const IID& id) const { return same(id, iid); }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
    if (!value) return E_POINTER;
    *value = co_text(wide(uri_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = take_bool(value, "put_Handled");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = user_initiated_ ? TRUE : FALSE;
    return S_OK;
  }
  // Stays false unless a handler calls put_Handled with a nonzero value, so an untouched request
  // reads as not handled.
  bool handled = false;

 private:
  std::string uri_;
  bool user_initiated_;
};

class DownloadArgs final : public Object<DownloadArgs, wv::ICoreWebView2DownloadStartingEventArgs> {
 public:
  bool answers(const IID& id) const { return same(id, iid); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancelled = take_bool(value, "put_Cancel");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = take_bool(value, "put_Handled");
    return S_OK;
  }
  // Two separate decisions: put_Cancel does not set handled, nor put_Handled cancelled, so a
  // backend that wants both must make both calls.
  bool cancelled = false;
  bool handled = false;
};

class ProcessFailedArgs final
    : public Object<ProcessFailedArgs, wv::ICoreWebView2ProcessFailedEventArgs> {
 public:
  // The kind is kept as a plain int and cast only when asked for. No range check is made, so a
  // number outside the enumeration reaches the backend unchanged.
  explicit ProcessFailedArgs(int kind) : kind_(kind) {}
  bool answers(const IID& id) const { return same(id, iid); }
  HRESULT STDMETHODCALLTYPE
  get_ProcessFailedKind(wv::COREWEBVIEW2_PROCESS_FAILED_KIND* value) override {
    if (!value) return E_POINTER;
    *value = static_cast<wv::COREWEBVIEW2_PROCESS_FAILED_KIND>(kind_);
    return S_OK;
  }

 private:
  int kind_;
};

class MessageArgs final : public Object<MessageArgs, wv::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, json message)
      : source_(std::move(source)), message_(std::move(message)) {}
  bool answers(const IID& id) const { return same(id, iid); }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
    if (!value) return E_POINTER;
    *value = co_text(wide(source_));
    return S_OK;
  }
  // The out pointer is cleared before the type is checked, so a failing call leaves null rather
  // than whatever the caller had there. The JSON text "hi" comes back as hi without its quotes; an
  // object such as {"a":1} gives E_INVALIDARG and null.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    if (!message_.is_string()) return E_INVALIDARG;  // as the runtime does for a non-text message
    *value = co_text(wide(message_.get<std::string>()));
    return S_OK;
  }

 private:
  std::string source_;
  json message_;
};

class ScriptException final : public Object<ScriptException, wv::ICoreWebView2ScriptException> {
 public:
  explicit ScriptException(std::string message) : message_(std::move(message)) {}
  bool answers(const IID& id) const { return same(id, iid); }
  HRESULT STDMETHODCALLTYPE get_Message(LPWSTR* value) override {
    if (!value) return E_POINTER;
    *value = co_text(wide(message_));
    return S_OK;
  }

 private:
  std::string message_;
};

// The completion value, as JSON, of a script scoped to a document that did not
// run because another document held the view: what the script's own else
// branch gives (the channel's GONE), or null when it has none.
inline std::string gone_completion(const std::string& script) {
  // The answer is a bare string and has to become JSON text: GONE turns into "GONE" with the
  // quotes included, which dump() adds along with any escapes. The null for a script without an
  // answer is already JSON and is returned as it stands.
  const std::optional<std::string> answer = channel_script::gone_answer(script);
  return answer ? json(*answer).dump() : "null";
}

class ScriptResult final : public Object<ScriptResult, wv::ICoreWebView2ExecuteScriptResult> {
 public:
  // `gone`: the completion of a script that did not run, as JSON (gone_completion).
  ScriptResult(const FailRule* failure, std::optional<std::string> gone)
      : failed_(failure != nullptr), gone_(std::move(gone)) {
    // The rule is only read during construction. Its message is copied, so the result stays valid
    // after the list of failure rules has changed or been cleared.
    if (failure) message_ = failure->message;
  }
  bool answers(const IID& id) const { return same(id, iid); }
  HRESULT STDMETHODCALLTYPE get_Succeeded(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = failed_ ? FALSE : TRUE;
    return S_OK;
  }
  // No script runs here, so there is no real value to give: the result is the gone completion if
  // there is one and the JSON text null otherwise, for a failed script too. Failure shows in
  // get_Succeeded and get_Exception.
  HRESULT STDMETHODCALLTYPE get_ResultAsJson(LPWSTR* value) override {
    if (!value) return E_POINTER;
    *value = co_text(wide(gone_ ? *gone_ : "null"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Exception(wv::ICoreWebView2ScriptException** exception) override {
    if (!exception) return E_POINTER;
    *exception = nullptr;
    if (!failed_) return S_OK;  // no exception object for a script that succeeded
    // Each call makes a new exception object. The out parameter must carry a reference of its own,
    // which the caller releases; without the AddRef the object would go away with `made` at the
    // end of this function.
    auto made = make<ScriptException>(message_);
    made->AddRef();
    *exception = made.get();
    return S_OK;
  }

 private:
  bool failed_;
  std::optional<std::string> gone_;
  std::string message_;
};

// ---- Settings ----

class Settings final : public Object<Settings, wv::ICoreWebView2Settings3>, Bound {
 public:
  using Bound::Bound;
  // The newer interface is offered only while the configuration has settings3 on, so a test can
  // play a runtime without it and see whether the backend copes with the refused query.
  bool answers(const IID& id) const {
    return same(id, wv::ICoreWebView2Settings::iid) ||
           (same(id, wv::ICoreWebView2Settings3::iid) && runtime().settings3);
  }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override {
    return put("IsStatusBarEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override {
    return put("AreDevToolsEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override {
    return put("AreDefaultContextMenusEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override {
    return put("IsZoomControlEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) override {
    // Reached when the backend calls the method although the interface is not offered. The call is
    // put on record as a problem, and the setting is still stored.
    if (!runtime().settings3)
      problem("put_AreBrowserAcceleratorKeysEnabled on a runtime that does not offer it");
    return put("AreBrowserAcceleratorKeysEnabled", value);
  }

 private:
  // The name is also the key in the record, so it must be spelled as in fresh_record(). A
  // different spelling would add a second entry and leave the default true standing beside it.
  HRESULT put(const char* name, BOOL value) {
    ON_RUNTIME_THREAD(name);
    // This check has to stay outside the edit below: problem() and edit_record() each take the
    // runtime's mutex, and calling one inside the other would deadlock.
    if (value != TRUE && value != FALSE)
      problem(std::string(name) + ": a BOOL that is neither TRUE nor FALSE");
    // Only the latest value is kept, in one table for the whole runtime, so the record does not
    // tell which web view a setting came from or how often it was set.
    edit_record([&](json& record) { record["settings"][name] = value != FALSE; });
    return S_OK;
  }
};

}  // namespace
