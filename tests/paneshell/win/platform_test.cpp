// The Windows platform layer against the real system: environment texts outside
// the ANSI code page, the program's own path, the window icon, bringing a
// window forward, the error box, and the data folder's lock against messages of
// other programs. The window cases need a desktop (under Wine, an X display)
// and skip without one.
#include "platform/platform.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// unique_ptr skips its deleter for a null handle, so a failed CreateWindowExW gives an empty
// OwnedWindow that tests as false and destroys nothing. DestroyWindow works on the creating thread
// alone, so an OwnedWindow has to be dropped on the thread that made it.
struct WindowDestroyer {
  void operator()(HWND window) const noexcept { DestroyWindow(window); }
};
using OwnedWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

// Has no WS_VISIBLE and no size, so nothing appears on screen. The result is empty when no window
// can be created, which the callers use to skip.
OwnedWindow hidden_window() {
  return OwnedWindow(CreateWindowExW(0, L"STATIC", L"test", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                     GetModuleHandleW(nullptr), nullptr));
}

// Copies the bytes unchanged; the char8_t type is what makes fs::path decode them as UTF-8 instead
// of the narrow code page.
std::u8string u8(const std::string& text) { return std::u8string(text.begin(), text.end()); }

TEST(Environment, KeepsUndefinedEmptyAndTextOutsideTheCodePageApart) {
  struct Case {
    const char* name;
    const wchar_t* value;  // nullptr: undefined
    const char* expected;  // UTF-8; nullptr: undefined
  };
  // The values go in as UTF-16 through the wide API, so the code page plays no part in setting
  // them. In the last row U+0639, U+0644 and U+06CC must come back as d8 b9, d9 84 and db 8c.
  const Case cases[] = {
      {"undefined", nullptr, nullptr},
      {"defined, empty", L"", ""},
      {"ASCII", L"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local"},
      {"Persian user name", L"C:\\Users\\\u0639\u0644\u06cc\\AppData\\Local",
       "C:\\Users\\\xd8\xb9\xd9\x84\xdb\x8c\\AppData\\Local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null value deletes the variable, while L"" leaves it defined and empty; the first two rows
    // depend on that difference.
    ASSERT_TRUE(SetEnvironmentVariableW(L"PANESHELL_PLATFORM_TEST", c.value));
    const char* got = paneshell::platform::environment("PANESHELL_PLATFORM_TEST");
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      // Stops here on null, because building a std::string from a null pointer is undefined.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got), c.expected);
    }
  }
  SetEnvironmentVariableW(L"PANESHELL_PLATFORM_TEST", nullptr);
}

TEST(Paths, OwnModuleAndHomeFolder) {
  std::wstring name(32768, L'\0');
  // The return value is the length without the terminator, so the resize cuts the buffer down to
  // the path itself.
  name.resize(GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  // Compares the files the two paths lead to, not their spelling, so a difference in letter case
  // does not fail it.
  EXPECT_TRUE(fs::equivalent(paneshell::platform::own_module_path(), fs::path(name)));
  EXPECT_TRUE(paneshell::platform::own_module_path().is_absolute());

  wchar_t saved[32768];
  const DWORD length = GetEnvironmentVariableW(L"USERPROFILE", saved, 32768);
  SetEnvironmentVariableW(L"USERPROFILE", L"C:\\Users\\\u0639\u0644\u06cc");
  EXPECT_EQ(paneshell::platform::home_folder(), fs::path(L"C:\\Users\\\u0639\u0644\u06cc"));
  // A length of 0 means there was no value to put back, so the variable is deleted again;
  // otherwise later code in this process would see the Persian folder as its home.
  SetEnvironmentVariableW(L"USERPROFILE", length ? saved : nullptr);
}

TEST(Report, IsWrittenInTheAnsiCodePage) {
  EXPECT_EQ(paneshell::platform::to_narrow("EngineError: a\r\nb"), "EngineError: a\r\nb");
  if (GetACP() != 1252) GTEST_SKIP() << "the rest assumes the Western code page 1252";
  // The UTF-8 pair c3 a9 is U+00E9, which is the single byte e9 in 1252. Below, the pair d8 b9 is
  // one character and so gives one question mark, not two.
  EXPECT_EQ(paneshell::platform::to_narrow("caf\xc3\xa9"), "caf\xe9");
  EXPECT_EQ(paneshell::platform::to_narrow("\xd8\xb9"), "?");  // no Persian in 1252
}

// A window whose UI thread is the caller's, over a real (hidden) native window.
class NativeWindow final : public paneshell::toolkit::Window {
 public:
  // The handle is borrowed: the OwnedWindow behind it must outlive this object.
  explicit NativeWindow(HWND window) : window_(window) {}
  void on_loaded(std::function<void()>) override {}
  void on_closed(std::function<void()>) override {}
  void evaluate_js(const std::string&, paneshell::toolkit::DocumentId) override {}
  // Runs the work before returning, so a test can check its effect straight after the call; the
  // counter shows that the platform code went through here.
  void run_on_ui_thread(const std::function<void()>& work) override {
    ++ui_calls;
    work();
  }
  void* native_handle() override { return window_; }
  paneshell::toolkit::WindowCounters counters() const override { return {}; }
  int ui_calls = 0;

 private:
  HWND window_;
};

TEST(BringForward, RestoresAMinimisedWindowOnItsUiThread) {
  const OwnedWindow form(CreateWindowExW(0, L"STATIC", L"test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0,
                                         0, 300, 200, nullptr, nullptr, GetModuleHandleW(nullptr),
                                         nullptr));
  if (!form) GTEST_SKIP() << "no desktop to create windows on";
  ShowWindow(form.get(), SW_MINIMIZE);
  // Without this the last check would also pass for a window that had never been minimised.
  ASSERT_TRUE(IsIconic(form.get()));
  NativeWindow window(form.get());
  paneshell::platform::bring_forward(window);
  EXPECT_EQ(window.ui_calls, 1);
  EXPECT_FALSE(IsIconic(form.get()));
}

// The message-only windows of data-folder locks in this process.
std::vector<HWND> lock_windows() {
  std::vector<HWND> found;
  // Each call continues after the handle found before it, and a null result ends the walk.
  for (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); window;
       window = FindWindowExW(HWND_MESSAGE, window, nullptr, nullptr)) {
    wchar_t name[64] = {};
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    // The walk also meets message-only windows of other processes, hence the process check. rfind
    // with position 0 tests for a prefix without searching the rest of the name.
    if (process == GetCurrentProcessId() && GetClassNameW(window, name, 64) > 0 &&
        std::wstring(name).rfind(L"paneshell.instance.", 0) == 0) {
      found.push_back(window);
    }
  }
  return found;
}

TEST(InstanceLock, MessagesOfOtherProgramsNeitherActNorEndIt) {
  const fs::path data =
      fs::temp_directory_path() / ("platform_test_" + std::to_string(GetCurrentProcessId()));
  std::optional<paneshell::platform::InstanceLock> lock =
      paneshell::platform::InstanceLock::take(data, 1000ms);
  ASSERT_TRUE(lock);
  std::atomic<int> forwarded{0};
  lock->on_come_forward([&] { ++forwarded; });
  const std::vector<HWND> windows = lock_windows();
  // Has to stop the test on a mismatch, since windows[0] is read next.
  ASSERT_EQ(windows.size(), 1u);
  const HWND listener = windows[0];
  for (const UINT message : {WM_CLOSE, WM_QUIT, WM_DESTROY, WM_USER + 1, WM_APP + 1}) {
    PostMessageW(listener, message, 0x1234, 0x5678);
    DWORD_PTR result = 0;
    // WM_QUIT ends a message loop only when it is taken from the queue, so WM_CLOSE is sent in its
    // place. The timeout keeps a listener that does not reply from blocking the test beyond a
    // second per message.
    SendMessageTimeoutW(listener, message == WM_QUIT ? WM_CLOSE : message, 0, 0, SMTO_BLOCK, 1000,
                        &result);
  }
  // Sent messages are handled ahead of posted ones, so the sends returning does not prove that the
  // posted ones were seen; this gives them time.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(IsWindow(listener));
  EXPECT_EQ(forwarded.load(), 0);
  // A later start is still answered.
  const bool answered = std::async(std::launch::async, [&] {
                          // An empty result means that the folder is already held. The test thread
                          // waits in get() without pumping messages, so the holder has to answer
                          // without its help.
                          return !paneshell::platform::InstanceLock::take(data, 1000ms);
                        }).get();
  EXPECT_TRUE(answered);
  EXPECT_EQ(forwarded.load(), 1);
  lock.reset();
  // There is no wait before this check: the listener must be gone by the time reset() returns.
  EXPECT_TRUE(lock_windows().empty());
}

TEST(Icon, IsSetOnTheUiThreadAfterEveryLoadAndAMissingFileIsAnError) {
  const OwnedWindow form = hidden_window();
  if (!form) GTEST_SKIP() << "no desktop to create windows on";
  NativeWindow window(form.get());
  const fs::path icon = fs::path(u8(PANESHELL_ASSETS)) / "vasq.ico";

  paneshell::platform::apply_icon(window, icon);
  const auto first = reinterpret_cast<HICON>(SendMessageW(form.get(), WM_GETICON, ICON_BIG, 0));
  EXPECT_NE(first, nullptr);
  EXPECT_NE(SendMessageW(form.get(), WM_GETICON, ICON_SMALL, 0), 0);
  paneshell::platform::apply_icon(window, icon);  // a reload
  EXPECT_NE(reinterpret_cast<HICON>(SendMessageW(form.get(), WM_GETICON, ICON_BIG, 0)), nullptr);
  // One trip to the UI thread for each of the two calls.
  EXPECT_EQ(window.ui_calls, 2);

  EXPECT_THROW(
      paneshell::platform::apply_icon(window, fs::path(u8(PANESHELL_ASSETS)) / "no-such.ico"),
      std::runtime_error);
}

// Finds the box by its title, checks it, and presses OK.
struct BoxCloser {
  std::atomic<bool> found{false};
  std::atomic<bool> owner_hidden{false};
  // Not atomic: it is written by the thread and read after join(), which orders the two.
  std::wstring text;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      // 500 tries 20 ms apart give up after about 10 s, leaving found false.
      for (int i = 0; i < 500 && !found; ++i) {
        if (HWND box = FindWindowW(L"#32770", L"qel Corvane")) {
          wchar_t buffer[512] = {};
          GetDlgItemTextW(box, 0xFFFF, buffer, 512);  // the box's message control
          text = buffer;
          HWND owner = GetWindow(box, GW_OWNER);
          owner_hidden = owner != nullptr && !IsWindowVisible(owner);
          found = true;
          // Closing the box is what lets show_error_box return, so the text and the owner are read
          // before this.
          PostMessageW(box, WM_COMMAND, IDOK, 0);
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
};

TEST(ErrorBox, ShowsTitleAndMessageOverAHiddenOwnerThatIsGoneAfterwards) {
  // The temporary window is destroyed as soon as the condition has been evaluated, so it is not
  // among the windows counted at the end.
  if (!hidden_window()) GTEST_SKIP() << "no desktop to create windows on";
  BoxCloser closer;
  closer.start();
  paneshell::platform::show_error_box("qel Corvane", "first line\nsecond line \xd8\xb9");
  // Joined before the first ASSERT: returning from the test with the thread still joinable would
  // end the process through std::terminate.
  closer.thread.join();
  ASSERT_TRUE(closer.found);
  EXPECT_TRUE(closer.owner_hidden);
  EXPECT_EQ(closer.text, L"first line\nsecond line \u0639");
  // The hidden owner has been destroyed: no window of this thread remains.
  int left = 0;
  // The address of left travels through the LPARAM, and returning TRUE keeps the enumeration
  // going.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND, LPARAM count) {
        ++*reinterpret_cast<int*>(count);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&left));
  EXPECT_EQ(left, 0);
}

}  // namespace
