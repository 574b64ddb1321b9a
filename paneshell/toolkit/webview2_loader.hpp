#pragma once
// Finding the installed WebView2 runtime without the vendor's SDK. In order:
//   1. WebView2Loader.dll beside the program, through its documented export;
//   2. a fixed-version runtime in the folder named by
//      WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a relative one is taken from the
//      program's folder);
//   3. the Evergreen runtime named in the registry: HKLM, then HKCU, for each
//      release channel, stable first (WEBVIEW2_RELEASE_CHANNEL_PREFERENCE=1
//      puts the preview channels first, canary leading).
// The administrators' policies under Software\Policies\Microsoft\Edge\WebView2
// are not read: only the vendor's loader (road 1) honours them.
// A runtime that is missing or older than MINIMUM_RUNTIME_VERSION is a
// ToolkitUnavailable error that names WebView2, the version found and where
// the search looked.
#include <windows.h>

#include <array>
#include <optional>
#include <string>

#include "toolkit/toolkit.hpp"
#include "toolkit/webview2_abi.hpp"

namespace paneshell::toolkit::webview2 {

// The oldest runtime that has every interface the backend needs.
inline constexpr const char* MINIMUM_RUNTIME_VERSION = "95.0.1020.30";

using Version = std::array<unsigned, 4>;

// "130.0.2849.39" -> {130, 0, 2849, 39}; nothing for any other text.
std::optional<Version> parse_version(const std::string& text);
std::string version_text(const Version& version);

// A runtime found on this machine. Its module stays loaded for the rest of the
// process: the runtime's own threads may still run code from it after the last
// object is released.
class Runtime {
 public:
  // Starts creating an environment; `handler` is called on this thread's
  // message loop (an STA thread). Null `user_data_folder`: the runtime's default.
  HRESULT create_environment(
      const wchar_t* user_data_folder,
      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

  // Where it was found, for messages.
  const std::string& description() const { return description_; }
  // Empty when the road does not tell (WebView2Loader.dll checks on its own).
  const std::string& version() const { return version_; }

 private:
  friend Runtime find_runtime();
  CreateCoreWebView2EnvironmentWithOptionsFn loader_entry_ = nullptr;
  CreateWebViewEnvironmentWithOptionsInternalFn runtime_entry_ = nullptr;
  int runtime_type_ = 0;  // 0 installed, 1 fixed version
  std::string description_;
  std::string version_;
};

// Throws ToolkitUnavailable when no usable runtime is installed.
Runtime find_runtime();

}  // namespace paneshell::toolkit::webview2
