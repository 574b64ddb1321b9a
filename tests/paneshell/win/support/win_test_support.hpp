// What the Windows tests of the shell share: UTF-8 and UTF-16 texts, the
// program's own folder, and the test runtime (webview2_runtime/) that the
// build lays out beside each test program and that a run loads once.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "webview2_runtime/test_runtime.hpp"

namespace paneshell::win_test {

inline std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

inline std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                      nullptr, nullptr);
  return out;
}

inline std::filesystem::path own_folder() {
  std::wstring name(32768, L'\0');
  name.resize(GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return std::filesystem::path(name).parent_path();
}

// The test runtime's folder beside this program, and its DLL in a folder.
inline std::filesystem::path test_runtime() {
  return own_folder() / "webview2-test-runtime" / WEBVIEW2_TEST_RUNTIME_VERSION;
}
inline std::filesystem::path runtime_dll(const std::filesystem::path& folder) {
  return folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
}

// The runtime a run loaded (RuntimeInstalled), its hooks and its record.
inline HMODULE runtime_module = nullptr;
inline TestRuntimeHooks* runtime_hooks = nullptr;
inline TestRuntimeHooks& hooks() { return *runtime_hooks; }
inline nlohmann::json record() { return nlohmann::json::parse(hooks().record()); }

// Puts the test runtime where the backend looks (by default
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER) and loads it once for the whole run, so
// that its record outlives every toolkit the tests make.
class RuntimeInstalled : public testing::Environment {
 public:
  void SetUp() override {
    place(test_runtime());
    runtime_module = LoadLibraryW(runtime_dll(test_runtime()).wstring().c_str());
    ASSERT_NE(runtime_module, nullptr) << "cannot load " << runtime_dll(test_runtime());
    runtime_hooks = new TestRuntimeHooks(runtime_module);
  }
  void TearDown() override { place({}); }

 protected:
  // An empty folder takes the runtime away again.
  virtual void place(const std::filesystem::path& folder) {
    SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                            folder.empty() ? nullptr : folder.c_str());
  }
};

}  // namespace paneshell::win_test
