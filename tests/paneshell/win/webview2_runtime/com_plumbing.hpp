// The test runtime's COM plumbing: the session thread the objects live on,
// reference counting and interface lookup. Part of the runtime's one
// translation unit (exports.cpp).
#pragma once

#include "record.hpp"

namespace {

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

}  // namespace
