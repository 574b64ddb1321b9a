// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll: the
// interfaces the backend declares, with the runtime's threading rules and
// scripted behaviour instead of a browser. Nothing renders and no script runs;
// every call is recorded, and the test (or a script file) decides what the
// "page" does. See test_runtime.hpp for the hooks, the script and the record.
#include "test_runtime.hpp"

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel_script_reader.hpp"
#include "toolkit/webview2_abi.hpp"

namespace wv = paneshell::toolkit::webview2;
namespace channel_script = paneshell::channel_script;
using json = nlohmann::json;

namespace {

// ---- Texts ----

std::string utf8(const wchar_t* text) {
  if (!text) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

// A text the caller frees with CoTaskMemFree, as the runtime hands out.
LPWSTR co_text(const std::wstring& text) {
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// ---- COM references ----

template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p, bool add = true) : p_(p) {
    if (p_ && add) p_->AddRef();
  }
  Ref(const Ref& other) : Ref(other.p_) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { Ref().swap(*this); }
  void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

 private:
  T* p_ = nullptr;
};

// ---- The shared record ----

class Session;
class WebView;
class Controller;

struct Rule {
  std::string on;
  std::string contains;
  int times = -1;  // -1: always
  json acts;
};

struct FailRule {
  std::string contains;
  std::string message;
  bool hold = false;  // the script never completes
};

json fresh_record() {
  // The settings start as the real runtime's defaults: everything on.
  return {{"environments", json::array()},
          {"controllers", json::array()},
          {"settings",
           {{"IsStatusBarEnabled", true},
            {"AreDevToolsEnabled", true},
            {"AreDefaultContextMenusEnabled", true},
            {"AreBrowserAcceleratorKeysEnabled", true},
            {"IsZoomControlEnabled", true}}},
          {"documents", json::array()},
          {"pages", json::object()},
          {"marks", json::object()},
          {"events", json::array()},
          {"problems", json::array()}};
}

std::atomic<long> live_objects{0};

struct BrowserProcess;

// What a creation (of an environment or a controller) completes with: a
// result, or never.
struct Outcome {
  HRESULT result = S_OK;
  bool hang = false;
};

// A controller asked for whose completion has not come: the parent's
// destruction completes it with E_ABORT, inside DestroyWindow.
struct PendingController {
  HWND parent = nullptr;
  Ref<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler;
  bool done = false;
};

struct Runtime {
  std::mutex mutex;
  json record = fresh_record();
  bool environment10 = true;
  bool webview21 = true;
  bool settings3 = true;
  std::deque<Outcome> environment_outcomes;  // of the next creations, in order; then S_OK
  std::deque<Outcome> controller_outcomes;
  int browser_exit_ms = 0;       // after the last web view closed; -1: never
  int environment_delay_ms = 0;  // before a new environment's completion
  bool auto_load = false;        // a navigation not cancelled commits and completes by itself
  bool controller4 = true;       // the runtime offers ICoreWebView2Controller4
  HRESULT navigate_to_string_result = S_OK;  // what NavigateToString returns
  int documents = 0;                         // documents shown so far, in every web view
  json first_line_calls = json::array();     // what each page's script calls at its first line
  int reloads_at_start = 0;                  // pages still to reload themselves at their first line
  std::vector<Ref<IUnknown>> held_creations;  // completions that never come
  std::vector<std::shared_ptr<PendingController>> pending_controllers;
  std::vector<std::shared_ptr<BrowserProcess>> running;  // browsers that never exit
  std::vector<FailRule> failures;
  std::vector<Rule> rules;
  std::string log;
  std::string key;
  std::weak_ptr<Session> session;
  bool script_read = false;

  // Writes the record to the log of a scripted run; called with `mutex` held.
  void write_log() {
    if (log.empty()) return;
    json copy = record;
    copy["live_objects"] = live_objects.load();
    std::ofstream(std::filesystem::path(wide(log)), std::ios::binary | std::ios::trunc)
        << copy.dump(1);
  }
};

// Never destroyed: the backend may release objects while the process ends.
Runtime& runtime() {
  static Runtime* instance = new Runtime;
  return *instance;
}

// The call key the page's script holds: handed to the document by a script
// that calls __host_key('<key>'), or written into the injected script itself.
void take_key_locked(std::string& key, const std::string& script) {
  const std::size_t handed = channel_script::key_call_at(script);
  if (handed != std::string::npos) {
    if (std::string found = channel_script::first_key(script.substr(handed)); !found.empty())
      key = found;
  } else if (key.empty()) {
    key = channel_script::first_key(script);
  }
}

void take_key(Runtime& r, const std::string& script) { take_key_locked(r.key, script); }

void note(json event) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  r.record["events"].push_back(std::move(event));
  r.write_log();
}

void problem(const std::string& text) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  r.record["problems"].push_back(text);
  r.write_log();
}

template <typename F>
void edit_record(F&& change) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  change(r.record);
  r.write_log();
}

// "hang", a number or a "0x..." text.
Outcome outcome_of(const json& value) {
  if (value == "hang") return {S_OK, true};
  if (value.is_string())
    return {static_cast<HRESULT>(std::stoul(value.get<std::string>(), nullptr, 0)), false};
  return {static_cast<HRESULT>(value.get<std::uint32_t>()), false};
}

void read_config(const json& config) {
  Runtime& r = runtime();
  r.environment10 = config.value("environment10", true);
  r.webview21 = config.value("webview21", true);
  r.settings3 = config.value("settings3", true);
  r.browser_exit_ms = config.value("browser_exit_ms", 0);
  r.auto_load = config.value("auto_load", false);
  r.environment_delay_ms = config.value("environment_delay_ms", 0);
  r.controller4 = config.value("controller4", true);
  r.navigate_to_string_result = config.contains("navigate_to_string_result")
                                    ? outcome_of(config["navigate_to_string_result"]).result
                                    : S_OK;
  r.first_line_calls = config.value("first_line_calls", json::array());
  r.reloads_at_start = config.value("reloads_at_start", 0);
  r.environment_outcomes.clear();
  r.controller_outcomes.clear();
  for (const auto& value : config.value("environment_results", json::array()))
    r.environment_outcomes.push_back(outcome_of(value));
  for (const auto& value : config.value("controller_results", json::array()))
    r.controller_outcomes.push_back(outcome_of(value));
}

// The next outcome of a creation; called with the mutex held.
Outcome next_outcome(std::deque<Outcome>& outcomes) {
  if (outcomes.empty()) return {};
  Outcome next = outcomes.front();
  outcomes.pop_front();
  return next;
}

// The script file of a program started by a test, read once.
void read_script() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  if (r.script_read) return;
  r.script_read = true;
  const wchar_t* name = _wgetenv(L"PANESHELL_TEST_RUNTIME_SCRIPT");
  if (!name || !*name) return;
  std::ifstream in{std::filesystem::path(name), std::ios::binary};
  const json script = json::parse(in, nullptr, false);
  if (script.is_discarded() || !script.is_object() || !script.value("log", json("")).is_string()) {
    r.record["problems"].push_back("the runtime script is not a JSON object with a log file name");
    return;
  }
  r.log = script.value("log", std::string());
  read_config(script.value("config", json::object()));
  for (const auto& f : script.value("fail", json::array())) {
    r.failures.push_back(
        {f.value("contains", std::string()), f.value("message", std::string("Error"))});
  }
  for (const auto& rule : script.value("rules", json::array())) {
    r.rules.push_back({rule.value("on", std::string()), rule.value("contains", std::string()),
                       rule.value("times", -1), rule.value("do", json::array())});
  }
  r.write_log();
}

// ---- COM plumbing ----

bool same(const IID& a, const GUID& b) { return IsEqualGUID(a, b) != 0; }

// The handler as its own interface, asked for as the runtime does; a handler
// that does not answer its IID (or IUnknown) is a fault of the backend.
template <typename H>
Ref<H> own_interface(H* handler, const char* name) {
  if (!handler) return {};
  IUnknown* unknown = nullptr;
  if (FAILED(handler->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown))) ||
      !unknown) {
    problem(std::string(name) + " does not answer IUnknown");
  } else {
    unknown->Release();
  }
  H* typed = nullptr;
  if (FAILED(handler->QueryInterface(wv::iid_of<H>(), reinterpret_cast<void**>(&typed))) ||
      !typed) {
    problem(std::string(name) + " does not answer its own IID");
    return {};
  }
  return Ref<H>(typed, false);
}

// The runtime's thread: a message-only window on the thread that created the
// environment, through which every completion and every event arrives.
constexpr UINT WM_RUN = WM_APP + 17;

LRESULT CALLBACK session_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_RUN) {
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
    (*work)();
    return 0;
  }
  if (message == WM_CLOSE) {
    DestroyWindow(window);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

class Session {
 public:
  Session() : thread_(GetCurrentThreadId()) {
    static const ATOM klass = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &session_proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"PaneshellTestWebView2Runtime";
      return RegisterClassW(&wc);
    }();
    (void)klass;
    window_ = CreateWindowExW(0, L"PaneshellTestWebView2Runtime", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~Session() {
    if (on_thread()) {
      DestroyWindow(window_);
    } else {
      PostMessageW(window_, WM_CLOSE, 0, 0);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool on_thread() const { return GetCurrentThreadId() == thread_; }
  DWORD thread() const { return thread_; }

  // Queues `work` behind what is already waiting on the runtime's thread.
  bool post(std::function<void()> work) {
    auto* item = new std::function<void()>(std::move(work));
    if (PostMessageW(window_, WM_RUN, 0, reinterpret_cast<LPARAM>(item))) return true;
    delete item;
    return false;
  }

  // Runs `work` on the runtime's thread and waits for it; on that thread, only queues it.
  int act(std::function<void()> work) {
    if (on_thread()) return post(std::move(work)) ? 0 : -1;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!post([work = std::move(work), done] {
          work();
          done->set_value();
        })) {
      return -1;
    }
    return finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? 0 : -2;
  }

  // The web view of the latest controller, until it is destroyed; touched on
  // the runtime's thread only.
  WebView* webview = nullptr;
  Controller* controller = nullptr;
  HWND parent = nullptr;
  std::weak_ptr<BrowserProcess> browser;

 private:
  DWORD thread_;
  HWND window_ = nullptr;
};

// Reference counting and QueryInterface over the most derived interface of a
// chain; `Derived::find` names the IIDs it answers.
template <typename Derived, typename Main>
class Object : public Main {
 public:
  Object() { ++live_objects; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() {
    --live_objects;
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    r.write_log();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (same(id, IID_IUnknown) || static_cast<Derived*>(this)->answers(id)) {
      *out = static_cast<Main*>(this);
      this->AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{0};
};

template <typename T, typename... Args>
Ref<T> make(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

// Every runtime object belongs to the thread that created its environment.
class Bound {
 public:
  explicit Bound(std::shared_ptr<Session> session) : session_(std::move(session)) {}

 protected:
  // Nonzero (RPC_E_WRONG_THREAD) when called from another thread.
  HRESULT check(const char* method) const {
    if (session_->on_thread()) return S_OK;
    problem(std::string(method) + " called from another thread");
    return RPC_E_WRONG_THREAD;
  }
  std::shared_ptr<Session> session_;
};

#define ON_RUNTIME_THREAD(method)                           \
  do {                                                      \
    if (HRESULT wrong = check(method); wrong) return wrong; \
  } while (false)

// ---- Event arguments and results ----

class NavigationArgs final
    : public Object<NavigationArgs, wv::ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationArgs(bool success, std::uint64_t navigation)
      : success_(success), navigation_(navigation) {}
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
    cancelled = take_bool(value, "put_Cancel");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
    if (!value) return E_POINTER;
    *value = navigation_;
    return S_OK;
  }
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
  bool cancelled = false;
  bool handled = false;
};

class ProcessFailedArgs final
    : public Object<ProcessFailedArgs, wv::ICoreWebView2ProcessFailedEventArgs> {
 public:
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

// The completion value of a script scoped to a document that did not run
// because another document held the view (the channel's GONE).
constexpr const char* GONE_JSON = "\"__host_document_gone\"";

class ScriptResult final : public Object<ScriptResult, wv::ICoreWebView2ExecuteScriptResult> {
 public:
  ScriptResult(const FailRule* failure, bool gone) : failed_(failure != nullptr), gone_(gone) {
    if (failure) message_ = failure->message;
  }
  bool answers(const IID& id) const { return same(id, iid); }
  HRESULT STDMETHODCALLTYPE get_Succeeded(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = failed_ ? FALSE : TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultAsJson(LPWSTR* value) override {
    if (!value) return E_POINTER;
    *value = co_text(wide(gone_ ? GONE_JSON : "null"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Exception(wv::ICoreWebView2ScriptException** exception) override {
    if (!exception) return E_POINTER;
    *exception = nullptr;
    if (!failed_) return S_OK;  // no exception object for a script that succeeded
    auto made = make<ScriptException>(message_);
    made->AddRef();
    *exception = made.get();
    return S_OK;
  }

 private:
  bool failed_;
  bool gone_;
  std::string message_;
};

// ---- Settings ----

class Settings final : public Object<Settings, wv::ICoreWebView2Settings3>, Bound {
 public:
  using Bound::Bound;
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
    if (!runtime().settings3)
      problem("put_AreBrowserAcceleratorKeysEnabled on a runtime that does not offer it");
    return put("AreBrowserAcceleratorKeysEnabled", value);
  }

 private:
  HRESULT put(const char* name, BOOL value) {
    ON_RUNTIME_THREAD(name);
    if (value != TRUE && value != FALSE)
      problem(std::string(name) + ": a BOOL that is neither TRUE nor FALSE");
    edit_record([&](json& record) { record["settings"][name] = value != FALSE; });
    return S_OK;
  }
};

// ---- The web view ----

void run_rules(const std::string& kind, const std::string& text);

// Completion values of ExecuteScript. Nothing is evaluated: a script succeeds
// unless a failure rule matches it. The backend's wrapper for runtimes without
// ICoreWebView2_21 (`try {...;true} catch (e) {...}`) completes with `true`,
// or with [false, message] when the script throws; any other script completes
// with null, success or not, as the real runtime reports a thrown exception.
std::wstring completion_value(const std::string& script, const FailRule* failure, bool gone) {
  if (gone) return wide(GONE_JSON);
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
// ---- The page's channel script, as the runtime plays it ----
//
// No script runs here, so the runtime plays what the channel's document
// script does in each document where it runs (every document committed after
// it was added, not error pages): it takes a key and token from a script
// calling __host_key('<key>', '<token>'), posts the key back alone, sends the
// calls it made while it had none, and sends every call it makes later with
// its key; a script settling a call (__host_settle("<id>", ...)) settles it
// there. A script that starts with the condition of a document
// (`if (window.__host_document === '<token>')`) runs only where that token is
// held, and elsewhere completes with the channel's GONE. When the document
// script re-sends, on a different key, the calls refused for a stale one (it
// defines resend_refused), the runtime does so too.

// A new document's number, unique in the record.
int next_document() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  return ++r.documents;
}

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
    if (text.find("__host_call") != std::string::npos) {
      channel_script_ = true;
      resends_ = text.find("resend_refused") != std::string::npos;
    }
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
             [session = session_, own, failure](bool gone) {
               auto result = make<ScriptResult>(failure && !gone ? &*failure : nullptr, gone);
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
    Page* page = current_page();
    if (!page) return {};
    Call call;
    call.id = page->tag + ":" + std::to_string(++page->seq);
    call.name = name;
    call.body = json({{"name", name}, {"args", args}}).dump();
    page->calls.push_back(call);
    if (!page->key.empty()) send(*page, page->calls.back());
    record_page(*page);
    return call.id;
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
  struct Call {
    std::string id;
    std::string name;
    std::string body;
    std::string sent;  // the key it last went out with; empty: waiting
    bool settled = false;
    bool ok = false;
    json value;
    int sends = 0;
  };
  // A document where the channel's script runs.
  struct Page {
    int document = 0;
    std::string uri;
    std::string key;
    std::string token;
    std::string tag;
    int seq = 0;
    std::vector<Call> calls;
  };

  Page* current_page() {
    auto found = pages_.find(document_);
    return found == pages_.end() ? nullptr : &found->second;
  }

  void record_page(const Page& page) {
    json calls = json::array();
    for (const auto& c : page.calls) {
      calls.push_back({{"id", c.id},
                       {"name", c.name},
                       {"settled", c.settled},
                       {"ok", c.ok},
                       {"value", c.value},
                       {"sends", c.sends},
                       {"sent_with", c.sent}});
    }
    edit_record([&](json& record) {
      record["pages"][std::to_string(page.document)] = {{"document", page.document},
                                                        {"uri", page.uri},
                                                        {"key", page.key},
                                                        {"token", page.token},
                                                        {"calls", calls}};
    });
  }

  // The page posts `text`, as its script's postMessage does: it reaches the
  // host as a message of its own, from the document's address.
  void post_from(const Page& page, const std::string& text) {
    session_->post(
        [self = Ref<WebView>(this), uri = page.uri, text] { self->post_message(uri, json(text)); });
  }

  void send(Page& page, Call& call) {
    call.sent = page.key;
    ++call.sends;
    post_from(page, page.key + " " + call.id + " " + call.body);
  }

  // What the channel's script does with a key and token handed to it.
  void take(Page& page, const std::string& key, const std::string& token) {
    const std::string before = page.key;
    page.key = key;
    page.token = token;
    post_from(page, key);
    for (auto& call : page.calls) {
      if (call.sent.empty()) send(page, call);
    }
    if (resends_ && !before.empty() && before != key) {
      for (auto& call : page.calls) {
        if (!call.settled && call.sent == before) send(page, call);
      }
    }
    record_page(page);
  }

  // A script runs in the current document; false when its condition names
  // another document, so that nothing of it ran.
  bool run_in_page(const std::string& text) {
    Page* page = current_page();
    if (auto token = channel_script::scope_of(text); token && (!page || page->token != *token))
      return false;
    leave_marks(text);
    if (!page) return true;
    if (auto handed = channel_script::handover(text)) take(*page, handed->key, handed->token);
    bool settled = false;
    for (const auto& one : channel_script::settlements(text)) {
      for (auto& call : page->calls) {
        if (call.id == one.id && !call.settled) {
          call.settled = true;
          call.ok = one.ok;
          call.value = one.value;
          settled = true;
        }
      }
    }
    if (settled) record_page(*page);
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
    if (!current_page()) return false;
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
    if (error_page || !channel_script_) return;
    Page page;
    page.document = document_;
    page.uri = source_;
    page.tag = "d" + std::to_string(document_);
    pages_[document_] = page;
    record_page(pages_[document_]);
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
  bool channel_script_ = false;        // the channel's document script was added
  bool resends_ = false;               // it re-sends calls refused for a stale key
  std::map<int, Page> pages_;          // by document
  std::size_t lost_ = 0;               // scripts that will never complete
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

// ---- The browser process ----

// BrowserProcessExited's arguments, as the runtime hands them out.
struct BrowserProcessExitedArgs : IUnknown {
  static constexpr GUID iid{
      0x1f00663f, 0xaf8c, 0x4782, {0x9c, 0xdd, 0xdd, 0x01, 0xc5, 0x2e, 0x34, 0xcb}};
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(int* kind) = 0;  // 3
};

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
  std::weak_ptr<Session> session;
  std::vector<Controller*> controllers;  // alive, on the runtime's thread
  bool crashed = false;                  // exited on its own: its environment is dead
  int web_views = 0;
  bool exiting = false;
  bool exited = false;
  wv::ICoreWebView2Environment* environment = nullptr;  // while it lives; the runtime's thread
  std::map<std::int64_t, Ref<wv::ICoreWebView2BrowserProcessExitedEventHandler>> handlers;

  void hold(const std::filesystem::path& folder) {
    std::lock_guard guard(lock_mutex_);
    lock_ = CreateFileW((folder / L"EBWebView" / L"lockfile").c_str(), GENERIC_READ | GENERIC_WRITE,
                        0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  void let_go() {
    std::lock_guard guard(lock_mutex_);
    if (lock_ != INVALID_HANDLE_VALUE) CloseHandle(lock_);
    lock_ = INVALID_HANDLE_VALUE;
  }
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
  if (exiting) return;
  exiting = true;
  note({{"kind", "browser_exiting"}});
  int delay = 0;
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    delay = r.browser_exit_ms;
    if (delay < 0) r.running.push_back(shared_from_this());
  }
  if (delay < 0) return;
  auto finish = [self = shared_from_this()] {
    self->let_go();
    note({{"kind", "folder_released"}});
    if (auto s = self->session.lock()) s->post([self] { self->raise(); });
  };
  if (delay == 0) {
    finish();
  } else {
    std::thread([finish, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      finish();
    }).detach();
  }
}

void BrowserProcess::raise() {
  if (exited) return;
  exited = true;
  note({{"kind", "browser_process_exited"},
        {"handlers", handlers.size()},
        {"exit_kind", crashed ? 1 : 0}});
  if (!environment) return;
  Ref<wv::ICoreWebView2Environment> sender(environment);
  auto args = make<ExitArgs>(crashed ? 1 : 0);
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
    if (session_->controller == this) session_->controller = nullptr;
    auto& all = browser_->controllers;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    if (!closed_) browser_->web_view_closed();
  }
  bool answers(const IID& id) const {
    return same(id, wv::ICoreWebView2Controller::iid) ||
           same(id, wv::ICoreWebView2Controller2::iid) ||
           (same(id, wv::ICoreWebView2Controller4::iid) && runtime().controller4);
  }

  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) override {
    ON_RUNTIME_THREAD("ICoreWebView2Controller4::put_AllowExternalDrop");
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
    edit([&](json& c) { c["visible"] = visible != FALSE; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    ON_RUNTIME_THREAD("ICoreWebView2Controller::put_Bounds");
    if (closed_) return after_close();
    edit([&](json& c) {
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
    edit([&](json& c) { c["position_changes"] = c.value("position_changes", 0) + 1; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    ON_RUNTIME_THREAD("ICoreWebView2Controller::Close");
    // The runtime's own sample closes a web view whose browser process
    // exited once ProcessFailed's handler has returned: the handler runs in
    // the web view it would close.
    if (webview_->raising_failure()) problem("ICoreWebView2Controller::Close inside ProcessFailed");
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

  WebView* webview() const { return webview_.get(); }

 private:
  template <typename F>
  void edit(F&& change) {
    edit_record([&](json& record) { change(record["controllers"][index_]); });
  }
  HRESULT after_close() {
    note({{"kind", "after_close"}, {"method", "ICoreWebView2Controller"}});
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }

  std::size_t index_;
  Ref<WebView> webview_;
  std::shared_ptr<BrowserProcess> browser_;
  bool closed_ = false;
  bool allow_drop_ = true;
};

void BrowserProcess::crash() {
  if (crashed || exited) return;
  crashed = true;
  note({{"kind", "browser_crashed"}});
  const std::vector<Controller*> dying = controllers;
  for (Controller* controller : dying) {
    Ref<Controller> keep(controller);
    controller->crash();
  }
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
  bool private_mode = false;
};

// The parent's WM_DESTROY, before its own window procedure has seen it:
// every controller still on its way to that parent completes with E_ABORT
// there and then, as the runtime does inside DestroyWindow.
LRESULT CALLBACK destroy_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION) {
    const auto* message = reinterpret_cast<const CWPSTRUCT*>(lparam);
    if (message->message == WM_DESTROY) {
      std::vector<std::shared_ptr<PendingController>> aborted;
      {
        Runtime& r = runtime();
        std::lock_guard lock(r.mutex);
        auto& pending = r.pending_controllers;
        for (auto it = pending.begin(); it != pending.end();) {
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
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&destroy_hook), &module);
  return module;
}

void watch_destroyed_windows() {
  thread_local HHOOK hook =
      SetWindowsHookExW(WH_CALLWNDPROC, &destroy_hook, own_module(), GetCurrentThreadId());
  if (!hook) problem("cannot watch for destroyed windows, error " + std::to_string(GetLastError()));
}

std::string hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

class Environment final : public Object<Environment, wv::ICoreWebView2Environment10>, Bound {
 public:
  Environment(std::shared_ptr<Session> session, std::shared_ptr<BrowserProcess> browser)
      : Bound(std::move(session)), browser_(std::move(browser)) {
    browser_->environment = this;
  }
  ~Environment() override {
    browser_->environment = nullptr;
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
    token->value = ++tokens_;
    browser_->handlers.emplace(token->value, own);
    note({{"kind", "watch_browser_exit"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(wv::EventRegistrationToken token) override {
    ON_RUNTIME_THREAD("ICoreWebView2Environment5::remove_BrowserProcessExited");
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
    if (options && FAILED(options->QueryInterface(OWN_OPTIONS, reinterpret_cast<void**>(&own)))) {
      problem("CreateCoreWebView2ControllerWithOptions: options that this runtime did not make");
      return E_INVALIDARG;
    }
    return create(parent, own, handler);
  }

 private:
  HRESULT create(HWND parent, ControllerOptions* options,
                 wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    if (!handler) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    auto own = own_interface(handler, "CreateCoreWebView2Controller handler");
    if (!own) return E_NOINTERFACE;
    // Once this environment has refused a web view for its data folder's
    // state, it refuses every later one: only a new environment helps.
    Outcome outcome;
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
      r.pending_controllers.push_back(pending);
    }
    if (outcome.result == HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) refused_ = true;
    note({{"kind", "create_controller"},
          {"result", outcome.hang ? std::string("hang") : hex(outcome.result)}});
    if (outcome.hang) return S_OK;  // completes only with the parent's end
    const bool private_mode = options ? options->private_mode : false;
    const bool with_options = options != nullptr;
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
      this_session->parent = parent;
      this_session->webview = controller->webview();
      this_session->controller = controller.get();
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
  std::thread([session = session_, hang, interval_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    session->post([session, hang, interval_ms] {
      WebView* view = current_webview(*session);
      if (!view || view->closed_ || view->hung_ != hang) return;
      view->process_failed(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
      view->report_unresponsive(hang, interval_ms);
    });
  }).detach();
}

void act_on_page(const json& act) {
  Runtime& r = runtime();
  std::shared_ptr<Session> session;
  std::string key;
  {
    std::lock_guard lock(r.mutex);
    session = r.session.lock();
    key = r.key;
  }
  if (!session) return;
  session->post([session, act, key] {
    WebView* view = current_webview(*session);
    if (act.contains("complete")) {
      const bool success = act["complete"].get<bool>();
      if (const std::uint64_t navigation = view ? view->content_loading(!success) : 0) {
        session->post([session, success, navigation] {
          if (WebView* later = current_webview(*session)) later->finish(navigation, success);
        });
      }
    } else if (act.contains("close")) {
      note({{"kind", "close_window"}});
      if (session->parent) PostMessageW(session->parent, WM_CLOSE, 0, 0);
    } else if (act.contains("post") && view) {
      const json& post = act["post"];
      auto fill = [&](std::string text) {
        replace_all(text, "{source}", view->source());
        replace_all(text, "{key}", key);
        return text;
      };
      const std::string source = fill(post.value("source", std::string("{source}")));
      json message = post.contains("string") ? json(fill(post["string"].get<std::string>()))
                                             : post.value("json", json());
      view->post_message(source, message);
    }
  });
}

void run_rules(const std::string& kind, const std::string& text) {
  std::vector<json> acts;
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    for (Rule& rule : r.rules) {
      if (rule.on != kind || rule.times == 0 || text.find(rule.contains) == std::string::npos)
        continue;
      if (rule.times > 0) --rule.times;
      for (const auto& act : rule.acts) acts.push_back(act);
    }
  }
  for (const auto& act : acts) act_on_page(act);
}

std::string apartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  if (FAILED(CoGetApartmentType(&type, &qualifier))) return "none";
  switch (type) {
    case APTTYPE_STA:
    case APTTYPE_MAINSTA:
      return "STA";
    case APTTYPE_MTA:
      return "MTA";
    default:
      return "other";
  }
}

// The act of a hook on the current session's web view.
int hook(const std::function<bool(Session&, WebView&)>& act) {
  std::shared_ptr<Session> session = runtime().session.lock();
  if (!session) return -1;
  auto acted = std::make_shared<std::atomic<bool>>(false);
  const int status = session->act([session, act, acted] {
    if (WebView* view = current_webview(*session)) *acted = act(*session, *view);
  });
  if (status != 0) return status;
  return session->on_thread() || *acted ? 0 : -1;
}

// The same for an act with a value: the value, or -1 (nothing to act on) or
// -2 (not taken in time); on the runtime's thread itself 0.
long long hook_value(const std::function<long long(Session&, WebView&)>& act) {
  std::shared_ptr<Session> session = runtime().session.lock();
  if (!session) return -1;
  auto value = std::make_shared<std::atomic<long long>>(-1);
  const int status = session->act([session, act, value] {
    if (WebView* view = current_webview(*session)) *value = act(*session, *view);
  });
  if (status != 0) return status;
  return session->on_thread() ? 0 : value->load();
}

}  // namespace

// ---- Exports ----

namespace {

HRESULT create_environment(bool check_running_instance, int runtime_type, PCWSTR user_data_folder,
                           IUnknown* options,
                           wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                           json how) {
  read_script();
  if (!handler) return E_POINTER;
  const std::string kind = apartment();
  how.update({{"user_data_folder", user_data_folder ? json(utf8(user_data_folder)) : json()},
              {"runtime_type", runtime_type},
              {"check_running_instance", check_running_instance},
              {"apartment", kind},
              {"thread", GetCurrentThreadId()},
              {"options", options != nullptr}});
  edit_record([&](json& record) { record["environments"].push_back(how); });
  // The runtime's objects live in a single-threaded apartment with a message loop.
  if (kind != "STA") {
    problem("environment created on a thread that is not in a single-threaded apartment");
    return RPC_E_CHANGED_MODE;
  }
  if (user_data_folder && *user_data_folder) {
    // The real runtime keeps its profile in an EBWebView folder inside.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(user_data_folder) / L"EBWebView",
                                        ignored);
  }
  auto own = own_interface(handler, "CreateCoreWebView2Environment handler");
  if (!own) return E_NOINTERFACE;
  watch_destroyed_windows();
  Outcome outcome;
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    outcome = next_outcome(r.environment_outcomes);
    if (outcome.hang) r.held_creations.emplace_back(own.get());
  }
  if (outcome.hang) {
    note({{"kind", "environment_held"}});
    return S_OK;
  }
  auto session = std::make_shared<Session>();
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    r.session = session;
  }
  if (FAILED(outcome.result)) {
    session->post([own, session, result = outcome.result] { own->Invoke(result, nullptr); });
    return S_OK;
  }
  auto browser = std::make_shared<BrowserProcess>();
  browser->session = session;
  session->browser = browser;
  if (user_data_folder && *user_data_folder) browser->hold(user_data_folder);
  auto environment = make<Environment>(session, browser);
  int delay = 0;
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    delay = r.environment_delay_ms;
  }
  if (delay > 0) {
    // Posted from another thread once the delay has passed; the completion
    // holds the environment meanwhile.
    std::thread([session, own, environment, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      session->post([own, environment] { own->Invoke(S_OK, environment.get()); });
    }).detach();
    return S_OK;
  }
  session->post([own, environment] { own->Invoke(S_OK, environment.get()); });
  return S_OK;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(
        bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
        wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return create_environment(check_running_instance, runtime_type, user_data_folder, options,
                            handler, json::object());
}

#ifdef TEST_RUNTIME_AS_LOADER
// Built as WebView2Loader.dll: the vendor loader's documented entry, which
// here makes the environment itself instead of finding a runtime.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  const bool fixed = browser_folder && *browser_folder;
  return create_environment(
      true, fixed ? 1 : 0, user_data_folder, options, handler,
      {{"through_loader", true}, {"browser_folder", fixed ? json(utf8(browser_folder)) : json()}});
}
#endif

extern "C" __declspec(dllexport) int webview2_test_reset(const char* config) {
  Runtime& r = runtime();
  const json parsed = json::parse(config ? config : "{}", nullptr, false);
  std::lock_guard lock(r.mutex);
  r.record = fresh_record();
  r.failures.clear();
  r.rules.clear();
  r.key.clear();
  // Completions that never came, and browsers that never exited, end here.
  r.held_creations.clear();
  r.pending_controllers.clear();
  for (const auto& browser : r.running) browser->let_go();
  r.running.clear();
  read_config(parsed.is_object() ? parsed : json::object());
  return 0;
}

extern "C" __declspec(dllexport) int webview2_test_state(char* buffer, int size) {
  Runtime& r = runtime();
  std::string text;
  {
    std::lock_guard lock(r.mutex);
    json copy = r.record;
    copy["live_objects"] = live_objects.load();
    text = copy.dump();
  }
  const int need = static_cast<int>(text.size()) + 1;
  if (buffer && size >= need) std::copy(text.c_str(), text.c_str() + need, buffer);
  return need;
}

extern "C" __declspec(dllexport) long webview2_test_live_objects() { return live_objects.load(); }

extern "C" __declspec(dllexport) int webview2_test_complete_navigation(int success) {
  // The document is committed, then (as a message of its own) loaded.
  auto navigation = std::make_shared<std::uint64_t>(0);
  const int committed = hook([success, navigation](Session&, WebView& view) {
    *navigation = view.content_loading(success == 0);
    return *navigation != 0;
  });
  if (committed != 0) return committed;
  return hook([success, navigation](Session&, WebView& view) {
    return view.finish(*navigation, success != 0);
  });
}

extern "C" __declspec(dllexport) long long webview2_test_navigate(const wchar_t* uri,
                                                                  int user_initiated) {
  const std::string target = utf8(uri);
  return hook_value([target, user_initiated](Session&, WebView& view) {
    return static_cast<long long>(view.navigate_page(target, user_initiated != 0));
  });
}

extern "C" __declspec(dllexport) int webview2_test_commit(long long navigation, int error_page) {
  return hook([navigation, error_page](Session&, WebView& view) {
    return view.commit(static_cast<std::uint64_t>(navigation), error_page != 0);
  });
}

extern "C" __declspec(dllexport) int webview2_test_finish(long long navigation, int success) {
  return hook([navigation, success](Session&, WebView& view) {
    return view.finish(static_cast<std::uint64_t>(navigation), success != 0);
  });
}

extern "C" __declspec(dllexport) long long webview2_test_new_window(const wchar_t* uri,
                                                                    int user_initiated) {
  const std::string target = utf8(uri);
  return hook_value([target, user_initiated](Session&, WebView& view) {
    return view.new_window(target, user_initiated != 0) ? 1LL : 0LL;
  });
}

extern "C" __declspec(dllexport) long long webview2_test_download(const wchar_t* uri) {
  const std::string target = utf8(uri);
  return hook_value(
      [target](Session&, WebView& view) { return view.download(target) ? 1LL : 0LL; });
}

extern "C" __declspec(dllexport) long long webview2_test_drop_file(const wchar_t* path) {
  const std::string file = utf8(path);
  return hook_value([file](Session& session, WebView& view) -> long long {
    if (session.controller && !session.controller->allows_drop()) {
      note({{"kind", "drop_refused"}, {"file", file}});
      return -3;
    }
    std::string uri = "file:///" + file;
    std::replace(uri.begin(), uri.end(), '\\', '/');
    return static_cast<long long>(view.navigate_page(uri, true));
  });
}

extern "C" __declspec(dllexport) int webview2_test_page_call(const wchar_t* name,
                                                             const wchar_t* args_json, char* id,
                                                             int size) {
  const std::string operation = utf8(name);
  const json args = json::parse(utf8(args_json), nullptr, false);
  if (args.is_discarded()) return -1;
  auto made = std::make_shared<std::string>();
  const int status = hook([operation, args, made](Session&, WebView& view) {
    *made = view.page_call(operation, args);
    return !made->empty();
  });
  if (status == 0 && id && size > 0) {
    const std::size_t n = std::min(made->size(), static_cast<std::size_t>(size - 1));
    std::copy(made->begin(), made->begin() + static_cast<std::ptrdiff_t>(n), id);
    id[n] = '\0';
  }
  return status;
}

extern "C" __declspec(dllexport) int webview2_test_page_fires(const wchar_t* name,
                                                              const wchar_t* args_json, int count) {
  const std::string operation = utf8(name);
  const json args = json::parse(utf8(args_json), nullptr, false);
  if (args.is_discarded() || !args.is_array()) return -1;
  return hook([operation, args, count](Session&, WebView& view) {
    return view.page_fires(operation, args, count);
  });
}

extern "C" __declspec(dllexport) int webview2_test_fail_process(int kind) {
  return hook([kind](Session& session, WebView& view) {
    if (kind == wv::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      auto browser = session.browser.lock();
      if (!browser) return false;
      browser->crash();
    } else {
      view.process_failed(kind);
    }
    return true;
  });
}

extern "C" __declspec(dllexport) int webview2_test_hang_page(int interval_ms) {
  return hook([interval_ms](Session&, WebView& view) {
    view.hang(interval_ms);
    return true;
  });
}

extern "C" __declspec(dllexport) int webview2_test_post_message(const wchar_t* source,
                                                                const wchar_t* message_json) {
  const std::string from = utf8(source);
  const json message = json::parse(utf8(message_json), nullptr, false);
  if (message.is_discarded()) return -1;
  return hook(
      [from, message](Session&, WebView& view) { return view.post_message(from, message); });
}

extern "C" __declspec(dllexport) int webview2_test_fail_scripts(const wchar_t* containing,
                                                                const wchar_t* message) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  r.failures.push_back({utf8(containing), utf8(message)});
  return 0;
}

extern "C" __declspec(dllexport) int webview2_test_hold_scripts(const wchar_t* containing) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  r.failures.push_back({utf8(containing), {}, true});
  return 0;
}

extern "C" __declspec(dllexport) int webview2_test_close_window() {
  return hook([](Session& session, WebView&) {
    note({{"kind", "close_window"}});
    return session.parent && PostMessageW(session.parent, WM_CLOSE, 0, 0);
  });
}
