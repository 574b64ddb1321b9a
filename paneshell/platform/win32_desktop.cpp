// Desktop integration on Windows: the taskbar identity, the mark a setup
// program looks for, the window icon, the
// user's browser, the ANSI code page of text files, and windows brought
// forward.
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "platform/platform.hpp"
#include "platform/win32_wide_text.hpp"
#include "toolkit/navigation_rules.hpp"

namespace paneshell::platform {

const char* const WEB_VIEW_ENGINE = "edgechromium";
const char* const LINE_END = "\r\n";

void set_app_identity(const std::string& id) {
  SetCurrentProcessExplicitAppUserModelID(win32::widen(id).c_str());
}

void mark_running(const std::string& id) {
  // Never closed: the handle goes with the process, however it ends. Another
  // copy running already holds one of the same name, which is as good.
  CreateMutexW(nullptr, FALSE, (L"Local\\" + win32::widen(id) + L".running").c_str());
}

void apply_icon(toolkit::Window& window, const std::filesystem::path& icon) {
  window.run_on_ui_thread([&window, &icon] {
    const auto form = static_cast<HWND>(window.native_handle());
    const std::wstring file = icon.wstring();
    struct Size {
      WPARAM kind;
      int metric_x, metric_y;
    };
    for (const Size size :
         {Size{ICON_BIG, SM_CXICON, SM_CYICON}, Size{ICON_SMALL, SM_CXSMICON, SM_CYSMICON}}) {
      auto handle = static_cast<HICON>(
          LoadImageW(nullptr, file.c_str(), IMAGE_ICON, GetSystemMetrics(size.metric_x),
                     GetSystemMetrics(size.metric_y), LR_LOADFROMFILE));
      if (handle == nullptr) {
        throw std::runtime_error("cannot read the icon " + win32::narrow(file));
      }
      // The window does not own icons given to it; the one it gave back is
      // the one set after the previous page load.
      const auto previous = reinterpret_cast<HICON>(
          SendMessageW(form, WM_SETICON, size.kind, reinterpret_cast<LPARAM>(handle)));
      if (previous != nullptr) DestroyIcon(previous);
    }
  });
}

void open_in_browser(const std::string& uri) {
  if (!toolkit::is_web_address(uri)) throw std::invalid_argument("not a web address: " + uri);
  // The address is the "file" ShellExecuteW opens with the "open" verb, so
  // the handler registered for http(s) gets it as it is, never a command line
  // of ours. It may start a browser or wait on DDE, so it runs on a thread of
  // its own rather than on a caller's UI thread.
  std::thread([wide = win32::widen(uri)] {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
  }).detach();
}

// The process's ANSI code page. The program's manifest makes that UTF-8 (Windows
// 10 1903 and later), so a report naming a Persian folder keeps every letter
// under any system locale; older systems keep their own code page.
std::string to_narrow(const std::string& utf8) { return win32::narrow(win32::widen(utf8), CP_ACP); }

void bring_forward(toolkit::Window& window) {
  window.run_on_ui_thread([&window] {
    const auto form = static_cast<HWND>(window.native_handle());
    if (form == nullptr) return;
    if (IsIconic(form)) ShowWindow(form, SW_RESTORE);
    // Allowed when the start that asked gave this process the right
    // (AllowSetForegroundWindow), as the user's latest input was its own.
    SetForegroundWindow(form);
  });
}

}  // namespace paneshell::platform
