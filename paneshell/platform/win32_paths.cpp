// Folders and the environment on Windows, read through the wide APIs so that
// names outside the ANSI code page survive; they travel on as UTF-8.
// windows.h first: the other Windows headers need what it defines.
// clang-format off
#include <windows.h>
// clang-format on
#include <knownfolders.h>
#include <shlobj.h>

#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#include "platform/platform.hpp"
#include "platform/win32_wide_text.hpp"

namespace paneshell::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

[[noreturn]] void throw_last_error(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Takes "\\?\C:\dir" back to "C:\dir" and "\\?\UNC\server\share" to "\\server\share".
std::wstring without_long_prefix(std::wstring path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

}  // namespace

std::filesystem::path own_module_path() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&own_module_path), &self)) {
    throw_last_error("GetModuleHandleExW");
  }
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(self, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) throw_last_error("GetModuleFileNameW");
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(name.size() * 2);
  }

  // The file itself, opened for no access, names its final path with every
  // link and junction on the way resolved.
  const Handle file(CreateFileW(name.c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throw_last_error("CreateFileW");
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  const DWORD size = GetFinalPathNameByHandleW(file.get(), nullptr, 0, flags);
  if (size == 0) throw_last_error("GetFinalPathNameByHandleW");
  std::wstring final_name(size, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(file.get(), final_name.data(), size, flags);
  if (length == 0 || length >= size) throw_last_error("GetFinalPathNameByHandleW");
  final_name.resize(length);
  return std::filesystem::path(without_long_prefix(std::move(final_name)));
}

std::filesystem::path home_folder() {
  if (const char* profile = environment("USERPROFILE"); profile && *profile) {
    const std::string text = profile;
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
  }
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder);
  const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(folder, &CoTaskMemFree);
  if (FAILED(result)) throw std::runtime_error("the home folder is unknown");
  return std::filesystem::path(folder);
}

const char* environment(const char* name) {
  const std::wstring wide_name = win32::widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
    size = 1;  // defined and empty
  }
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
  value.resize(length < size ? length : 0);
  // The texts must outlive the call; they are kept for the life of the process
  // (the shell reads a variable once or twice).
  static std::mutex mutex;
  static std::deque<std::string> kept;
  const std::lock_guard lock(mutex);
  return kept.emplace_back(win32::narrow(value)).c_str();
}

}  // namespace paneshell::platform
