// The data folder's lock on Windows: a named mutex in the session's namespace,
// owned by the thread that took it, and a message-only window of a class named
// for the folder, to which later starts send a registered message asking the
// holder to come forward. Nothing goes on disk. The names carry a hash of the
// folder's full path in upper case: file names ignore case, and object names
// have no room for long paths and allow no backslashes.
// windows.h first: the other Windows headers need what it defines.
// clang-format off
#include <windows.h>
// clang-format on

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "platform/instance_lock.hpp"
#include "platform/platform.hpp"

namespace paneshell::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the holder's window answers to a request once it has acted on it; any
// other window answers 0 to a message it does not know.
constexpr LRESULT ANSWER = 0x4657;

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

UINT come_forward_message() {
  static const UINT message = RegisterWindowMessageW(L"paneshell.come_forward");
  return message;
}

// 16 hex digits of a 64-bit FNV-1a hash of the folder's full path in upper case.
std::wstring folder_key(const fs::path& data) {
  const std::wstring given = data.wstring();
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) fail("GetFullPathNameW");
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
  std::uint64_t hash = 14695981039346656037ull;
  for (const wchar_t unit : full) {
    for (const unsigned byte :
         {static_cast<unsigned>(unit & 0xff), static_cast<unsigned>(unit >> 8)}) {
      hash = (hash ^ byte) * 1099511628211ull;
    }
  }
  std::wstring text(16, L'0');
  for (std::size_t i = text.size(); i-- > 0; hash >>= 4) text[i] = L"0123456789abcdef"[hash & 15];
  return text;
}

}  // namespace

struct Win32State final : InstanceLock::State {
  Handle mutex;
  bool owned = false;  // by the thread that took the lock
  std::wstring class_name;
  HWND window = nullptr;  // the listener's, made and destroyed on its thread
  std::atomic<bool> stopping{false};
  std::thread thread;

  ~Win32State() override {
    if (thread.joinable()) {
      stopping.store(true);
      PostMessageW(window, WM_NULL, 0, 0);
      thread.join();
    }
    // Released by the thread that took it; from any other, closing the handle
    // below leaves that to the thread's end.
    if (owned) ReleaseMutex(mutex.get());
  }

  static LRESULT CALLBACK listener_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* state = reinterpret_cast<Win32State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (state && message == come_forward_message()) {
      state->requests.answer();
      return ANSWER;
    }
    // Only the lock ends its window, whatever other processes post.
    if (message == WM_CLOSE) return 0;
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // Makes the window on a thread of its own and runs its messages until the
  // lock ends.
  void listen() {
    std::promise<void> made;
    std::future<void> ready = made.get_future();
    thread = std::thread([this, &made] {
      const HINSTANCE instance = GetModuleHandleW(nullptr);
      WNDCLASSEXW window_class{};
      window_class.cbSize = sizeof window_class;
      window_class.lpfnWndProc = &Win32State::listener_proc;
      window_class.hInstance = instance;
      window_class.lpszClassName = class_name.c_str();
      const bool registered = RegisterClassExW(&window_class) != 0;
      window = CreateWindowExW(0, class_name.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               instance, this);
      if (!window) {
        const DWORD error = GetLastError();
        if (registered) UnregisterClassW(class_name.c_str(), instance);
        made.set_exception(std::make_exception_ptr(std::system_error(
            static_cast<int>(error), std::system_category(), "cannot make the listening window")));
        return;
      }
      made.set_value();
      MSG message;
      while (!stopping.load()) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == -1) break;
        if (got == 0) continue;  // a WM_QUIT of somebody else's
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      DestroyWindow(window);
      if (registered) UnregisterClassW(class_name.c_str(), instance);
    });
    try {
      ready.get();
    } catch (...) {
      thread.join();
      throw;
    }
  }
};

namespace {

// Asks the holder's window to come forward; true once it has answered, before
// `deadline`.
bool ask_to_come_forward(const std::wstring& class_name, Clock::time_point deadline) {
  const HWND holder = FindWindowExW(HWND_MESSAGE, nullptr, class_name.c_str(), nullptr);
  if (holder == nullptr) return false;
  DWORD process = 0;
  GetWindowThreadProcessId(holder, &process);
  // This start has the user's latest input: it may hand the foreground on.
  AllowSetForegroundWindow(process);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= 0ms) return false;
  DWORD_PTR answer = 0;
  return SendMessageTimeoutW(holder, come_forward_message(), 0, 0,
                             SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, static_cast<UINT>(left.count()),
                             &answer) != 0 &&
         answer == static_cast<DWORD_PTR>(ANSWER);
}

}  // namespace

std::optional<InstanceLock> InstanceLock::take(const fs::path& data,
                                               std::chrono::milliseconds patience) {
  const std::wstring key = folder_key(data);
  auto state = std::make_unique<Win32State>();
  state->class_name = L"paneshell.instance." + key;
  const std::wstring mutex_name = L"Local\\paneshell.instance." + key;
  state->mutex.reset(CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
  if (!state->mutex) fail("cannot make the data folder's lock");
  const bool taken = take_or_ask(
      [&] {
        const DWORD result = WaitForSingleObject(state->mutex.get(), 0);
        // Abandoned: its holder ended without releasing it, which counts as free.
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return true;
        if (result != WAIT_TIMEOUT) fail("cannot take the data folder's lock");
        return false;
      },
      [&](Clock::time_point deadline) { return ask_to_come_forward(state->class_name, deadline); },
      data, patience);
  if (!taken) return std::nullopt;
  state->owned = true;
  state->listen();
  return InstanceLock(std::move(state));
}

}  // namespace paneshell::platform
