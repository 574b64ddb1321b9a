// Where diagnostics go: the parent's console, and the error box (MessageBoxW
// over a hidden owner window).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/platform.hpp"
#include "platform/win32_wide_text.hpp"

namespace paneshell::platform {
namespace {

struct WindowDestroyer {
  void operator()(HWND window) const noexcept { DestroyWindow(window); }
};
using OwnedWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

// Whether the standard handle `which` leads somewhere: a file, a pipe or a
// console.
bool usable(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void attach_parent_console() {
  const bool out = usable(STD_OUTPUT_HANDLE);
  const bool err = usable(STD_ERROR_HANDLE);
  if (out && err) return;
  // Started by Explorer or another program without a console: none is made.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  FILE* reopened = nullptr;
  if (!out) freopen_s(&reopened, "CONOUT$", "w", stdout);
  if (!err) freopen_s(&reopened, "CONOUT$", "w", stderr);
}

void show_error_box(const std::string& title, const std::string& message) {
  // Automated runs of the start-up guard set this to go on without a user.
  if (const char* mode = std::getenv("PANESHELL_ERROR_BOX"); mode && std::string(mode) == "none") {
    return;
  }
  const std::wstring caption = win32::widen(title);
  // Never shown: it keeps the box off the taskbar's own entry and gives it an owner.
  const OwnedWindow owner(CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", caption.c_str(), WS_POPUP, 0,
                                          0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr),
                                          nullptr));
  if (!owner) throw std::runtime_error("the error box cannot be shown: no window can be created");
  ShowWindow(owner.get(), SW_HIDE);
  if (MessageBoxW(owner.get(), win32::widen(message).c_str(), caption.c_str(),
                  MB_ICONERROR | MB_OK) == 0) {
    throw std::runtime_error("the error box cannot be shown");
  }
}

}  // namespace paneshell::platform
