/*
 * Picks a WebView2 runtime DLL, loads it, and keeps the one entry point through which an
 * environment is later created. find_runtime tries its sources in a fixed order and returns at the
 * first that yields an entry point. Folders come from an environment variable or the registry, and
 * runtime_in checks and loads what lies under them. Candidates that fail leave a line in a shared
 * Search, whose fail() turns those lines into the exception text. Runtime::create_environment then
 * calls whichever entry point was found.
 */
#include "toolkit/webview2_loader.hpp"

#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/win32_wide_text.hpp"

namespace paneshell::toolkit::webview2 {
namespace fs = std::filesystem;
using platform::win32::narrow;

namespace {

#if defined(__aarch64__) || defined(_M_ARM64)
// The architecture is that of this build, not of the machine, because a process can only load DLLs
// of its own architecture: an x86 build on 64-bit Windows still needs the x86 folder.
constexpr const wchar_t* ARCH = L"arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const wchar_t* ARCH = L"x86";
#else
constexpr const wchar_t* ARCH = L"x64";
#endif

// Ends in a backslash because registered_folder appends the channel's GUID directly.
constexpr const wchar_t* CLIENT_STATE = L"Software\\Microsoft\\EdgeUpdate\\ClientState\\";

struct Channel {
  const char* name;
  const wchar_t* guid;
};
// Stable first; the preference variable reverses the list.
constexpr Channel CHANNELS[] = {
    {"stable", L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"beta", L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {"dev", L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {"canary", L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
};

// Nothing means unset; a variable set to empty text gives an empty string. The first call counts
// the terminating null and the second does not, so the value "1" gives size 2, then written 1.
std::optional<std::wstring> environment(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(written);
  return value;
}

fs::path program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means the path was cut off, so only a smaller one is
    // complete. The buffer grows from 260 to 520 and so on until the path fits.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return fs::path(path).parent_path();
}

std::string text_of(const fs::path& path) { return narrow(path.wstring()); }

template <typename Fn>
Fn entry_point(HMODULE module, const char* name) {
  FARPROC proc = GetProcAddress(module, name);
  Fn fn = nullptr;
  static_assert(sizeof fn == sizeof proc);
  // Copies the pointer's bytes instead of casting between unrelated function types; the assertion
  // above guarantees equal sizes. A name the module does not export leaves fn null, which callers
  // must test.
  if (proc) std::memcpy(&fn, &proc, sizeof fn);
  return fn;
}

// The file version of a module, from its version resource.
std::optional<Version> file_version(const fs::path& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  // Each 32-bit half packs two 16-bit parts, high word first: 0x00820000 and 0x0B210027 give
  // 130.0.2849.39. The parts are copied out here because info points into data, which dies on
  // return.
  return Version{HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                 HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS)};
}

std::optional<std::wstring> registered_folder(HKEY root, const Channel& channel) {
  HKEY key = nullptr;
  const std::wstring subkey = std::wstring(CLIENT_STATE) + channel.guid;
  // The 32-bit registry view is asked for explicitly, so that 32-bit and 64-bit builds read the
  // same keys.
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::wstring> folder;
  DWORD type = 0;
  DWORD bytes = 0;
  if (RegQueryValueExW(key, L"EBWebView", nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && bytes > 0) {
    // Registry strings need not be stored with a terminating null, so there is room for one more
    // character. Five characters stored with their null take 12 bytes and get a buffer of 7; the
    // resize below then cuts the value back to 5.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, L"EBWebView", nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &bytes) == ERROR_SUCCESS) {
      value.resize(wcsnlen(value.c_str(), value.size()));
      if (!value.empty()) folder = value;
    }
  }
  RegCloseKey(key);
  return folder;
}

bool older_than_minimum(const Version& version) {
  return version < *parse_version(MINIMUM_RUNTIME_VERSION);
}

// What the search saw, for the message when it finds nothing usable.
struct Search {
  std::vector<std::string> looked;
  // Set once and then kept, so the headline names the earliest rejected version in search order,
  // while looked lists every rejection.
  std::string first_too_old;

  [[noreturn]] void fail() const {
    std::string message = first_too_old.empty()
                              ? "WebView2 runtime not found"
                              : "WebView2 runtime " + first_too_old + " is too old; version " +
                                    MINIMUM_RUNTIME_VERSION + " or later is needed";
    message += ". Looked at: ";
    for (std::size_t i = 0; i < looked.size(); ++i) message += (i ? "; " : "") + looked[i];
    message += ". Install the Microsoft Edge WebView2 Runtime.";
    throw ToolkitUnavailable(message);
  }
};

// The runtime DLL under `folder` (a version folder or a fixed-version runtime),
// loaded when present and new enough; otherwise the reason goes to `search`.
std::optional<Runtime> runtime_in(const fs::path& folder, int type, const std::string& where,
                                  Search& search,
                                  Runtime (*make)(HMODULE, int, std::string, std::string)) {
  const fs::path dll = folder / L"EBWebView" / ARCH / L"EmbeddedBrowserWebView.dll";
  std::error_code error;
  // With the error_code overload, a path that cannot be examined counts as missing instead of
  // throwing, and the search can go on.
  if (!fs::is_regular_file(dll, error)) {
    search.looked.push_back(where + ": " + text_of(dll) + " missing");
    return std::nullopt;
  }
  // An Evergreen version folder is named by its version; a fixed-version
  // runtime's folder may be named anyhow, and its DLL tells.
  std::optional<Version> version = parse_version(text_of(folder.filename()));
  if (!version) version = file_version(dll);
  const std::string shown = version ? version_text(*version) : std::string("of unknown version");
  // A version that cannot be determined is rejected like an old one. The test comes before
  // LoadLibraryExW, so a rejected DLL is not loaded into the process by this call.
  if (!version || older_than_minimum(*version)) {
    search.looked.push_back(where + ": " + text_of(dll) + " (" + shown + ", too old)");
    if (search.first_too_old.empty()) search.first_too_old = shown;
    return std::nullopt;
  }
  // The altered search path makes Windows look for the DLL's own dependencies in the DLL's folder
  // instead of the program's; it requires an absolute path.
  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    search.looked.push_back(where + ": " + text_of(dll) + " (" + shown +
                            ") cannot be loaded, error " + std::to_string(GetLastError()));
    return std::nullopt;
  }
  // Runtime's fields are private and only find_runtime is its friend, so the object is built by
  // the function passed in. Its entry point may still be null; the caller checks.
  return make(module, type, where + ": " + text_of(dll), shown);
}

}  // namespace

std::optional<Version> parse_version(const std::string& text) {
  Version version{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    const std::size_t start = i;
    unsigned long value = 0;
    // At most nine digits per part, so the largest value, 999999999, fits in 32 bits. A tenth
    // digit is left unread and fails the test for a dot or for the end of the text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 9) {
      value = value * 10 + static_cast<unsigned long>(text[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    version[part++] = static_cast<unsigned>(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  // Rejects trailing text: "1.2.3.4.5" stops here with ".5" unread, while "1.2.3" has already
  // failed for want of a third dot.
  if (i != text.size()) return std::nullopt;
  return version;
}

std::string version_text(const Version& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
         std::to_string(version[2]) + "." + std::to_string(version[3]);
}

HRESULT Runtime::create_environment(
    const wchar_t* user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
  // find_runtime returns only objects with one of the two pointers set, so the second call needs
  // no check. A default-constructed Runtime has neither and must not be used here.
  if (loader_entry_) return loader_entry_(nullptr, user_data_folder, nullptr, handler);
  return runtime_entry_(true, runtime_type_, user_data_folder, nullptr, handler);
}

Runtime find_runtime() {
  Search search;
  // Captures nothing, so that it converts to the plain function pointer runtime_in takes.
  auto make = [](HMODULE module, int type, std::string where, std::string version) {
    Runtime runtime;
    runtime.runtime_entry_ =
        entry_point<CreateWebViewEnvironmentWithOptionsInternalFn>(module, RUNTIME_ENTRY);
    runtime.runtime_type_ = type;
    runtime.description_ = std::move(where);
    runtime.version_ = std::move(version);
    return runtime;
  };

  // 1. The vendor's loader beside the program, when it has been shipped there.
  const fs::path loader = program_folder() / L"WebView2Loader.dll";
  std::error_code error;
  if (fs::is_regular_file(loader, error)) {
    if (HMODULE module = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
      if (auto entry =
              entry_point<CreateCoreWebView2EnvironmentWithOptionsFn>(module, LOADER_ENTRY)) {
        Runtime runtime;
        runtime.loader_entry_ = entry;
        runtime.description_ = text_of(loader);
        return runtime;
      }
      search.looked.push_back(text_of(loader) + " (no " + LOADER_ENTRY + ")");
    } else {
      search.looked.push_back(text_of(loader) + " (cannot be loaded, error " +
                              std::to_string(GetLastError()) + ")");
    }
  } else {
    search.looked.push_back(text_of(loader) + " (missing)");
  }

  // 2. A fixed-version runtime that the user named: that one or none. A
  // relative folder is taken from the program's folder, as the vendor's loader
  // takes it, whatever the current folder is.
  if (auto fixed = environment(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"); fixed && !fixed->empty()) {
    fs::path folder(*fixed);
    // Also gives LoadLibraryExW the absolute path it needs.
    if (folder.is_relative()) folder = program_folder() / folder;
    auto runtime = runtime_in(folder, 1, "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", search, make);
    if (runtime && runtime->runtime_entry_) return *runtime;
    if (runtime) search.looked.push_back(runtime->description_ + " (no " + RUNTIME_ENTRY + ")");
    // Does not return, so a named folder that fails is not replaced by an installed runtime.
    search.fail();
  }
  search.looked.push_back("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (not set)");

  // 3. The Evergreen runtime, per channel: the per-machine install, then the
  // per-user one, the order of the vendor's loader.
  std::vector<Channel> channels(std::begin(CHANNELS), std::end(CHANNELS));
  // Only the exact text "1" reverses the order; an unset variable compares unequal.
  if (environment(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE") == std::wstring(L"1")) {
    channels.assign(std::rbegin(CHANNELS), std::rend(CHANNELS));
  }
  bool any_registered = false;
  for (const Channel& channel : channels) {
    for (const auto& [root, root_name] :
         {std::pair{HKEY_LOCAL_MACHINE, "HKLM"}, std::pair{HKEY_CURRENT_USER, "HKCU"}}) {
      auto folder = registered_folder(root, channel);
      if (!folder) continue;
      any_registered = true;
      const std::string where = std::string(root_name) + " " + channel.name + " channel";
      auto runtime = runtime_in(fs::path(*folder), 0, where, search, make);
      // Unlike a named folder, a registered runtime without the entry point is only noted, and the
      // next root or channel is tried.
      if (runtime && runtime->runtime_entry_) return *runtime;
      if (runtime) search.looked.push_back(runtime->description_ + " (no " + RUNTIME_ENTRY + ")");
    }
  }
  if (!any_registered) {
    search.looked.push_back(std::string("registry (HKLM and HKCU) ") + narrow(CLIENT_STATE) +
                            "{...} value EBWebView: no Evergreen runtime registered");
  }
  search.fail();
}

}  // namespace paneshell::toolkit::webview2
