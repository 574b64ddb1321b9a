// What the setup tests read inside a Wine prefix, as Windows programs see it,
// printed as JSON in UTF-8:
//   setup_probe shortcut FILE   the shortcut's target, arguments, icon and
//                               taskbar identity (null where it has none)
//   setup_probe entries         every "Installed apps" entry of the user that
//                               names the program, with its values
//   setup_probe running         exit code 0 while the program's mutex exists
//   setup_probe close           asks every window of the program to close
//   setup_probe run COMMAND     runs the command line as it is (no quoting
//                               of ours: setup programs read /D= unquoted)
//                               and ends with its exit code
// windows.h first: the other Windows headers need what it defines.
// clang-format off
#include <windows.h>
// clang-format on
#include <objbase.h>
// The property keys defined here rather than taken from a library.
#include <initguid.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

int shortcut(const wchar_t* file) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Released<IShellLinkW> link;
  Released<IPersistFile> persist;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link.p))) ||
      FAILED(link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p))) ||
      FAILED(persist.p->Load(file, STGM_READ))) {
    std::puts("null");
    return 1;
  }
  std::wstring text(32768, L'\0');
  json out;
  // The target through its item list, which holds every name whole; the
  // path GetPath gives may have been kept in the ANSI code page.
  PIDLIST_ABSOLUTE items = nullptr;
  if (SUCCEEDED(link.p->GetIDList(&items)) && items && SHGetPathFromIDListW(items, text.data())) {
    out["target"] = utf8(text.c_str());
  } else {
    link.p->GetPath(text.data(), static_cast<int>(text.size()), nullptr, SLGP_RAWPATH);
    out["target"] = utf8(text.c_str());
  }
  CoTaskMemFree(items);
  link.p->GetArguments(text.data(), static_cast<int>(text.size()));
  out["arguments"] = utf8(text.c_str());
  int index = 0;
  link.p->GetIconLocation(text.data(), static_cast<int>(text.size()), &index);
  out["icon"] = utf8(text.c_str());
  out["icon_index"] = index;
  out["app_id"] = nullptr;
  Released<IPropertyStore> store;
  if (SUCCEEDED(link.p->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store.p)))) {
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(store.p->GetValue(PKEY_AppUserModel_ID, &value)) && value.vt == VT_LPWSTR)
      out["app_id"] = utf8(value.pwszVal);
    PropVariantClear(&value);
  }
  std::puts(out.dump().c_str());
  return 0;
}

const wchar_t* const UNINSTALL = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

int entries() {
  HKEY root = nullptr;
  json out = json::object();
  if (RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL, 0, KEY_READ, &root) == ERROR_SUCCESS) {
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD length = 256;
      if (RegEnumKeyExW(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      HKEY key = nullptr;
      if (RegOpenKeyExW(root, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
      json values = json::object();
      wchar_t value_name[256];
      std::vector<BYTE> data(65536);
      for (DWORD j = 0;; ++j) {
        DWORD name_length = 256;
        DWORD size = static_cast<DWORD>(data.size());
        DWORD type = 0;
        if (RegEnumValueW(key, j, value_name, &name_length, nullptr, &type, data.data(), &size) !=
            ERROR_SUCCESS)
          break;
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
          values[utf8(value_name)] = utf8(reinterpret_cast<const wchar_t*>(data.data()));
        } else if (type == REG_DWORD) {
          values[utf8(value_name)] = *reinterpret_cast<const DWORD*>(data.data());
        }
      }
      RegCloseKey(key);
      if (values.value("DisplayName", "") == "qel Corvane") out[utf8(name)] = values;
    }
    RegCloseKey(root);
  }
  std::puts(out.dump().c_str());
  return 0;
}

int running() {
  const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\vasq.Corvane.x412.running");
  if (!mutex) return 1;
  CloseHandle(mutex);
  return 0;
}

int close() {
  EnumWindows(
      [](HWND window, LPARAM) {
        wchar_t title[64] = {};
        GetWindowTextW(window, title, 64);
        if (std::wstring(title) == L"qel Corvane") PostMessageW(window, WM_CLOSE, 0, 0);
        return TRUE;
      },
      0);
  return 0;
}

int run(const wchar_t* command) {
  std::wstring line = command;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "cannot start: error %lu\n", GetLastError());
    return 255;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring what = argc > 1 ? argv[1] : L"";
  if (what == L"shortcut" && argc == 3) return shortcut(argv[2]);
  if (what == L"entries") return entries();
  if (what == L"running") return running();
  if (what == L"close") return close();
  if (what == L"run" && argc == 3) return run(argv[2]);
  std::fputs("usage: setup_probe shortcut FILE | entries | running | close | run COMMAND\n",
             stderr);
  return 2;
}
