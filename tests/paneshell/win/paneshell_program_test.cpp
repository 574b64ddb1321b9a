// paneshell.exe started with its own environment. Without a usable WebView2
// runtime (none installed, or one older than the backend needs) its start
// fails, and the start-up guard reports that under the data folder and ends the
// program normally; the error box is switched off (PANESHELL_ERROR_BOX=none) so
// that no user is needed. With the test runtime (webview2_runtime/) the program
// runs end to end, the runtime's script file playing the page and the user.
// These runs find a runtime only through WEBVIEW2_BROWSER_EXECUTABLE_FOLDER:
// the fixture clears the Evergreen registry value of this test's Wine prefix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// windows.h first: the other Windows headers need what it defines.
// clang-format off
#include <windows.h>
// clang-format on
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "instance_driver.hpp"
#include "support/win_test_support.hpp"

namespace {

namespace fs = std::filesystem;

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

using paneshell::win_test::own_folder;
using paneshell::win_test::test_runtime;

fs::path program() { return own_folder() / "paneshell.exe"; }
fs::path old_runtime() {
  return own_folder() / "webview2-old-test-runtime" / WEBVIEW2_OLD_RUNTIME_VERSION;
}

// A path of the build machine as this process sees it (Wine maps / to Z:).
fs::path host_path(const char* path) {
  std::string text = path;
  if (!text.empty() && text[0] == '/') text = "Z:" + text;
  return fs::path(std::u8string(text.begin(), text.end()));
}

struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  }
};

// This process's environment with `changes` applied; nullopt removes a variable.
std::wstring environment_block(const std::map<std::wstring, std::optional<std::wstring>>& changes) {
  std::map<std::wstring, std::wstring, NoCase> variables;
  const std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> current(
      GetEnvironmentStringsW(), &FreeEnvironmentStringsW);
  for (const wchar_t* entry = current.get(); *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring text = entry;
    // Names of per-drive folders start with "=".
    const std::size_t equals = text.find(L'=', 1);
    if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::wstring block;
  for (const auto& [name, value] : variables) block += name + L"=" + value + L'\0';
  return block + L'\0';
}

// A started program, ended when the test is done with it.
class Started {
 public:
  explicit Started(const std::wstring& environment, const fs::path& executable = program(),
                   DWORD flags = 0) {
    const std::wstring exe = executable.wstring();
    std::wstring command = L"\"" + exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | flags,
                        const_cast<wchar_t*>(environment.c_str()), nullptr, &startup, &process)) {
      throw std::runtime_error("cannot start paneshell.exe: error " +
                               std::to_string(GetLastError()));
    }
    process_.reset(process.hProcess);
    CloseHandle(process.hThread);
    id_ = process.dwProcessId;
  }
  ~Started() {
    if (!wait(0ms)) {
      TerminateProcess(process_.get(), 99);
      WaitForSingleObject(process_.get(), 10000);
    }
  }
  DWORD id() const { return id_; }
  // The exit code, or nothing when it still runs after `limit`.
  std::optional<DWORD> wait(std::chrono::milliseconds limit) const {
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }
  void terminate() const {
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), 10000);
  }
  // Stops or resumes every thread of the program.
  void freeze(bool frozen) const {
    const Handle threads(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(threads.get(), &entry); more;
         more = Thread32Next(threads.get(), &entry)) {
      if (entry.th32OwnerProcessID != id_) continue;
      const Handle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
      if (!thread) continue;
      if (frozen) {
        SuspendThread(thread.get());
      } else {
        ResumeThread(thread.get());
      }
    }
  }

 private:
  Handle process_;
  DWORD id_ = 0;
};

// Runs the program to its end; its exit code.
DWORD run(const std::wstring& environment, const fs::path& executable = program()) {
  const Started started(environment, executable);
  const std::optional<DWORD> code = started.wait(60s);
  if (!code) throw std::runtime_error("paneshell.exe did not end");
  return *code;
}

// A copy of the program, its DLLs and its assets in `folder`, as a user unpacks
// the zip; the copied program.
fs::path install_copy(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(program(), folder / "paneshell.exe");
  for (const auto& entry : fs::directory_iterator(own_folder())) {
    if (entry.path().extension() == ".dll")
      fs::copy_file(entry.path(), folder / entry.path().filename());
  }
  fs::copy(own_folder() / "assets", folder / "assets", fs::copy_options::recursive);
  return folder / "paneshell.exe";
}

// A user name no ANSI code page holds: Persian, an emoji, a Greek letter.
const std::wstring USER = L"\u06a9\u0627\u0631\u0628\u0631 \U0001F600 \u03a9";

std::string utf8(const std::wstring& text) {
  const std::u8string bytes = fs::path(text).u8string();
  return std::string(bytes.begin(), bytes.end());
}

fs::path utf8_path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The start of the report when no runtime is found; where it looked follows.
const std::string NO_RUNTIME = "ToolkitUnavailable: WebView2 runtime not found. Looked at: ";

// No Evergreen runtime registered for this user (HKLM of a Wine prefix has none).
void forget_registered_runtime() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(
          HKEY_CURRENT_USER,
          L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
          0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, L"EBWebView");
    RegCloseKey(key);
  }
}

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    forget_registered_runtime();
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("paneshell_program_" + std::to_string(rd()));
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Runs `executable` with `changes` to the environment, the runtime's script
  // closing the window once the install script has run; the runtime's record.
  json run_until_installed(const fs::path& executable,
                           std::map<std::wstring, std::optional<std::wstring>> changes) {
    const fs::path log = base_ / "runtime_log.json";
    const std::u8string log_name = log.u8string();
    const json script = {{"log", std::string(log_name.begin(), log_name.end())},
                         {"rules",
                          {{{"on", "navigate"}, {"do", {{{"complete", true}}}}},
                           {{"on", "script"},
                            {"contains", "refresh();"},
                            {"times", 1},
                            {"do", {{{"close", true}}}}}}}};
    std::ofstream(base_ / "script.json", std::ios::binary) << script.dump();
    changes[L"PANESHELL_ERROR_BOX"] = L"none";
    changes[L"PANESHELL_TEST_RUNTIME_SCRIPT"] = (base_ / "script.json").wstring();
    EXPECT_EQ(run(environment_block(changes), executable), 0u);
    const json record = json::parse(read(log), nullptr, false);
    EXPECT_TRUE(record.is_object()) << read(log);
    return record.is_object() ? record : json::object();
  }

  fs::path base_;
};

TEST_F(ProgramTest, AFailedStartIsReportedUnderTheDataFolderAndEndsNormally) {
  struct Case {
    const char* name;
    std::optional<std::wstring> local_app_data;  // relative to the test's folder
    std::wstring profile;
    std::wstring data;  // where the report is expected, relative to the test's folder
  };
  const Case cases[] = {
      {"LOCALAPPDATA", L"Local", L"Profile", L"Local\\vasq_Corvane_x412\\modern"},
      // A user name outside the ANSI code page must survive the trip to the file system.
      {"LOCALAPPDATA outside the ANSI code page", L"\u06a9\u0627\u0631\u0628\u0631\\Local",
       L"Profile", L"\u06a9\u0627\u0631\u0628\u0631\\Local\\vasq_Corvane_x412\\modern"},
      {"no LOCALAPPDATA: the user's profile", std::nullopt, L"Profile",
       L"Profile\\vasq_Corvane_x412\\modern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::wstring> local;
    if (c.local_app_data) local = (base_ / *c.local_app_data).wstring();
    const std::wstring environment =
        environment_block({{L"LOCALAPPDATA", local},
                           {L"USERPROFILE", (base_ / c.profile).wstring()},
                           {L"PANESHELL_ERROR_BOX", L"none"},
                           {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::nullopt}});
    const fs::path report = base_ / c.data / "startup_error.txt";

    EXPECT_EQ(run(environment), 0u);
    const std::string first = read(report);
    EXPECT_THAT(first, StartsWith(NO_RUNTIME));
    EXPECT_THAT(first, HasSubstr("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (not set)"));

    // A second failed start replaces the report rather than adding to it.
    std::ofstream(report, std::ios::binary) << std::string(first.size() + 100, 'x');
    EXPECT_EQ(run(environment), 0u);
    EXPECT_EQ(read(report), first);
    EXPECT_FALSE(fs::exists(base_ / c.data / "browser"));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
}

// Installed and used under a user folder named in Persian: the report lands
// in the data folder there and names the program's folder whole (the
// manifest makes UTF-8 the program's ANSI code page, in which it is written).
TEST_F(ProgramTest, AReportFromAPersianUserFolderNamesItWhole) {
  const fs::path user = base_ / USER;
  const fs::path app = install_copy(user / "app");
  const std::wstring environment =
      environment_block({{L"LOCALAPPDATA", (user / "Local").wstring()},
                         {L"PANESHELL_ERROR_BOX", L"none"},
                         {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::nullopt}});
  EXPECT_EQ(run(environment, app), 0u);
  const std::string report =
      read(user / "Local" / "vasq_Corvane_x412" / "modern" / "startup_error.txt");
  EXPECT_THAT(report, StartsWith(NO_RUNTIME));
  EXPECT_THAT(report, HasSubstr(utf8(USER + L"\\app\\WebView2Loader.dll (missing)")));
}

TEST_F(ProgramTest, ARuntimeOlderThanTheBackendNeedsIsReported) {
  const std::wstring environment =
      environment_block({{L"LOCALAPPDATA", base_.wstring()},
                         {L"PANESHELL_ERROR_BOX", L"none"},
                         {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", old_runtime().wstring()}});
  EXPECT_EQ(run(environment), 0u);
  const std::string report = read(base_ / "vasq_Corvane_x412" / "modern" / "startup_error.txt");
  EXPECT_THAT(report,
              StartsWith("ToolkitUnavailable: WebView2 runtime " WEBVIEW2_OLD_RUNTIME_VERSION
                         " is too old"));
  EXPECT_FALSE(fs::exists(base_ / "vasq_Corvane_x412" / "modern" / "browser" / "EBWebView"));
}

std::string reply_script(int id, const nlohmann::ordered_json& answer) {
  // The engine's answer as JSON text, handed to the page as an ASCII-only literal.
  return "onNativeResult(" + std::to_string(id) + ",JSON.parse(" +
         json(answer.dump()).dump(-1, ' ', true) + "))";
}

// The page's part, played by the runtime's script: once the install script has
// run it starts the monitor, asks for the engine's status, then for an echo,
// each after the answer to the one before; the last answer closes the window.
TEST_F(ProgramTest, RunsEndToEndAgainstTheTestRuntime) {
  const fs::path log = base_ / "runtime_log.json";
  // As the page's script posts a call: "<key> <id> <JSON of {name, args}>".
  const auto call = [](const char* id, const char* name, const json& args) {
    return std::string("{key} ") + id + " " + json({{"name", name}, {"args", args}}).dump();
  };
  const auto post = [](const std::string& text) { return json({{"post", {{"string", text}}}}); };
  const json echo = {{"op", "echo"}, {"value", "\u0633\u0644\u0627\u0645 \u2713"}};
  const std::u8string log_name = log.u8string();
  const json script = {{"log", std::string(log_name.begin(), log_name.end())},
                       {"rules",
                        {{{"on", "navigate"}, {"do", {{{"complete", true}}}}},
                         {{"on", "script"},
                          {"contains", "refresh();"},
                          {"times", 1},
                          {"do", {post(call("e1", "startMonitor", json::array()))}}},
                         {{"on", "script"},
                          {"contains", "__host_settle(\"e1\",true"},
                          {"times", 1},
                          {"do", {post(call("e2", "request", {7, {{"op", "status"}}}))}}},
                         {{"on", "script"},
                          {"contains", "onNativeResult(7,"},
                          {"times", 1},
                          {"do", {post(call("e3", "request", {8, echo}))}}},
                         {{"on", "script"},
                          {"contains", "onNativeResult(8,"},
                          {"times", 1},
                          {"do", {{{"close", true}}}}}}}};
  std::ofstream(base_ / "script.json", std::ios::binary) << script.dump();

  const std::wstring environment =
      environment_block({{L"LOCALAPPDATA", base_.wstring()},
                         {L"PANESHELL_ERROR_BOX", L"none"},
                         {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", test_runtime().wstring()},
                         {L"PANESHELL_TEST_RUNTIME_SCRIPT", (base_ / "script.json").wstring()}});
  EXPECT_EQ(run(environment), 0u);
  const fs::path data = base_ / "vasq_Corvane_x412" / "modern";
  EXPECT_FALSE(fs::exists(data / "startup_error.txt")) << read(data / "startup_error.txt");

  const json record = json::parse(read(log), nullptr, false);
  ASSERT_TRUE(record.is_object()) << read(log);
  EXPECT_EQ(record["problems"], json::array());
  EXPECT_EQ(record["live_objects"], 0) << "runtime objects left when the program ended";
  ASSERT_EQ(record["environments"].size(), 1u);
  EXPECT_TRUE(
      fs::equivalent(fs::path(record["environments"][0]["user_data_folder"].get<std::string>()),
                     data / "browser"));

  // What the page saw, in order: the page, its load, the install script, the
  // answers with their ids, and the close.
  std::vector<std::string> seen;
  for (const auto& e : record["events"]) {
    const std::string kind = e["kind"];
    if (kind == "navigate") seen.push_back("navigate " + e["uri"].get<std::string>());
    if (kind == "navigation_completed") seen.push_back("loaded");
    if (kind == "close_window") seen.push_back("close");
    if (kind != "script") continue;
    const std::string text = e["script"];
    if (text.find("window.Native = {") != std::string::npos) seen.push_back("install");
    if (text.find(reply_script(7, {{"ok", true}, {"monitor", "running"}})) != std::string::npos)
      seen.push_back("reply 7");
    if (text.find(reply_script(8, {{"ok", true}, {"value", echo["value"]}})) != std::string::npos)
      seen.push_back("reply 8");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"navigate https://paneshell.example/desktop_index.html",
                                            "loaded", "install", "reply 7", "reply 8", "close"}))
      << record["events"].dump(1);
}

// The vendor's loader shipped beside the program comes first: a copy of the
// program with the test runtime built as WebView2Loader.dll beside it, and no
// other runtime anywhere.
TEST_F(ProgramTest, UsesTheVendorLoaderBesideTheProgram) {
  const fs::path app = base_ / "app";
  install_copy(app);
  fs::copy_file(host_path(WEBVIEW2_TEST_LOADER), app / "WebView2Loader.dll");

  const json record = run_until_installed(
      app / "paneshell.exe",
      {{L"LOCALAPPDATA", base_.wstring()}, {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::nullopt}});
  const fs::path data = base_ / "vasq_Corvane_x412" / "modern";
  EXPECT_FALSE(fs::exists(data / "startup_error.txt")) << read(data / "startup_error.txt");
  ASSERT_EQ(record["environments"].size(), 1u);
  EXPECT_EQ(record["environments"][0]["through_loader"], true);
  EXPECT_EQ(record["environments"][0]["browser_folder"], nullptr);
  EXPECT_EQ(record["problems"], json::array());
  EXPECT_EQ(record["live_objects"], 0);
  bool installed = false;
  for (const auto& e : record["events"]) {
    installed = installed ||
                (e["kind"] == "script" &&
                 e["script"].get<std::string>().find("window.Native = {") != std::string::npos);
  }
  EXPECT_TRUE(installed) << record["events"].dump(1);
}

// Installed and used under a user folder named in Persian: the page comes
// from the install folder's assets, the web view keeps its data under the
// user's LOCALAPPDATA.
TEST_F(ProgramTest, RunsFromAPersianUserFolder) {
  const fs::path user = base_ / USER;
  const fs::path app = install_copy(user / "app");
  const json record =
      run_until_installed(app, {{L"LOCALAPPDATA", (user / "Local").wstring()},
                                {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", test_runtime().wstring()}});
  const fs::path data = user / "Local" / "vasq_Corvane_x412" / "modern";
  EXPECT_FALSE(fs::exists(data / "startup_error.txt")) << read(data / "startup_error.txt");
  EXPECT_EQ(record["problems"], json::array());
  ASSERT_EQ(record["environments"].size(), 1u);
  EXPECT_TRUE(
      fs::equivalent(utf8_path(record["environments"][0]["user_data_folder"].get<std::string>()),
                     data / "browser"));
  std::vector<std::string> folders;
  bool navigated = false;
  for (const auto& e : record["events"]) {
    if (e["kind"] == "virtual_host") folders.push_back(e["folder"]);
    navigated = navigated || (e["kind"] == "navigate" &&
                              e["uri"] == "https://paneshell.example/desktop_index.html");
  }
  ASSERT_EQ(folders.size(), 1u) << record["events"].dump(1);
  EXPECT_TRUE(fs::equivalent(utf8_path(folders[0]), app.parent_path() / "assets")) << folders[0];
  EXPECT_TRUE(navigated) << record["events"].dump(1);
}

// ---- One running program per data folder ----

// The shown main windows of process `id`.
std::vector<HWND> main_windows(DWORD id) {
  struct Search {
    DWORD id;
    std::vector<HWND> found;
  } search{id, {}};
  EnumWindows(
      [](HWND window, LPARAM data) {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t title[64] = {};
        GetWindowTextW(window, title, 64);
        if (owner == s->id && IsWindowVisible(window) && std::wstring(title) == L"qel Corvane")
          s->found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The shown main window of process `id`, waiting up to `limit` for it.
HWND main_window(DWORD id, std::chrono::milliseconds limit = 30s) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const std::vector<HWND> found = main_windows(id);
    if (!found.empty()) return found.front();
    if (Clock::now() >= until) return nullptr;
    std::this_thread::sleep_for(50ms);
  }
}

using paneshell::instance::eventually;
using paneshell::instance::text_of;

// The environment of a program whose data folder is under `local`: the test
// runtime, keeping its record in `runtime_log`, a page that loads and stays,
// and the engine's init log.
std::wstring instance_environment(const fs::path& local, const fs::path& runtime_log,
                                  const fs::path& init_log) {
  const json script = {{"log", text_of(runtime_log)},
                       {"rules", {{{"on", "navigate"}, {"do", {{{"complete", true}}}}}}}};
  fs::create_directories(local);
  const fs::path script_file =
      runtime_log.parent_path() / (runtime_log.stem().wstring() + L".script.json");
  std::ofstream(script_file, std::ios::binary) << script.dump();
  return environment_block({{L"LOCALAPPDATA", local.wstring()},
                            {L"PANESHELL_ERROR_BOX", L"none"},
                            {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", test_runtime().wstring()},
                            {L"PANESHELL_TEST_RUNTIME_SCRIPT", script_file.wstring()},
                            {L"TRADECORE_INIT_LOG", init_log.wstring()}});
}

// Starts a first program with `environment` and waits for its window and its
// page's install script (the page has loaded), as the runtime's record at
// `runtime_log` tells.
HWND start_first(std::optional<Started>& first, const std::wstring& environment,
                 const fs::path& runtime_log) {
  first.emplace(environment);
  const HWND form = main_window(first->id());
  EXPECT_TRUE(form);
  EXPECT_TRUE(
      eventually([&] { return read(runtime_log).find("refresh();") != std::string::npos; }, 30s));
  return form;
}

void close(HWND form, const Started& program) {
  PostMessageW(form, WM_CLOSE, 0, 0);
  EXPECT_EQ(program.wait(30s), 0u);
}

}  // namespace

// The single-instance suite's driver (../program/instance_driver.hpp) for
// paneshell.exe under Wine: the listener is a message-only window, and the
// suite puts a window away by minimising it.
namespace paneshell::instance {
namespace {

struct WinRunning : Running {
  std::optional<Started> program;
  HWND form = nullptr;
};

WinRunning& of(Running& running) { return static_cast<WinRunning&>(running); }

class Win32InstanceDriver : public InstanceDriver {
 public:
  Win32InstanceDriver() {
    forget_registered_runtime();
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("paneshell_instance_" + std::to_string(rd()));
    fs::create_directories(base_);
  }
  ~Win32InstanceDriver() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  fs::path data(const std::string& folder) const override {
    return base_ / folder / "vasq_Corvane_x412" / "modern";
  }
  std::unique_ptr<Running> start(const std::string& folder) override {
    auto running = std::make_unique<WinRunning>();
    const fs::path log = next_log();
    running->form = start_first(running->program, environment(folder, log), log);
    return running;
  }
  LaterStart start_later(const std::string& folder) override {
    const auto started = Clock::now();
    const Started later(environment(folder, next_log()));
    const std::optional<DWORD> code = later.wait(30s);
    LaterStart outcome;
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (code) outcome.exit_code = static_cast<int>(*code);
    return outcome;
  }
  bool reports_in_a_box() const override { return false; }
  std::chrono::milliseconds quick() const override { return 10s; }

  void kill(Running& running) override { of(running).program->terminate(); }
  void freeze(Running& running, bool frozen) override { of(running).program->freeze(frozen); }
  std::optional<int> close(Running& running) override {
    PostMessageW(of(running).form, WM_CLOSE, 0, 0);
    const std::optional<DWORD> code = of(running).program->wait(30s);
    if (!code) return std::nullopt;
    return static_cast<int>(*code);
  }

  void put_away(Running& running) override {
    const HWND form = of(running).form;
    ShowWindow(form, SW_MINIMIZE);
    EXPECT_TRUE(eventually([&] { return IsIconic(form) != FALSE; }));
  }
  bool in_front(Running& running) override {
    const HWND form = of(running).form;
    return IsWindow(form) && !IsIconic(form);
  }
  int windows(Running& running) override {
    if (of(running).program->wait(0ms)) return 0;
    return static_cast<int>(main_windows(of(running).program->id()).size());
  }
  void poke_listener(Running& running) override {
    const DWORD id = of(running).program->id();
    // The listening window, found as a later start finds it.
    HWND listener = nullptr;
    for (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); window && !listener;
         window = FindWindowExW(HWND_MESSAGE, window, nullptr, nullptr)) {
      wchar_t name[64] = {};
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      if (owner == id && GetClassNameW(window, name, 64) > 0 &&
          std::wstring(name).rfind(L"paneshell.instance.", 0) == 0) {
        listener = window;
      }
    }
    ASSERT_TRUE(listener);
    for (const UINT message : {WM_CLOSE, WM_QUIT, WM_DESTROY, WM_USER + 1, WM_APP + 1}) {
      PostMessageW(listener, message, 0x1234, 0x5678);
      DWORD_PTR result = 0;
      if (message != WM_QUIT)
        SendMessageTimeoutW(listener, message, 0, 0, SMTO_ABORTIFHUNG, 1000, &result);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(IsWindow(listener));
  }

  std::vector<std::string> inits() override {
    std::istringstream in(read(base_ / "inits.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  int pages_loaded() override {
    int pages = 0;
    for (const fs::path& log : logs_) pages += read(log).find("refresh();") != std::string::npos;
    return pages;
  }

 private:
  // The runtime's record of the next program started, one per program.
  fs::path next_log() {
    logs_.push_back(base_ / ("runtime_" + std::to_string(logs_.size() + 1) + ".json"));
    return logs_.back();
  }
  std::wstring environment(const std::string& folder, const fs::path& log) const {
    return instance_environment(base_ / folder, log, base_ / "inits.log");
  }

  fs::path base_;
  std::vector<fs::path> logs_;
};

}  // namespace

std::unique_ptr<InstanceDriver> make_instance_driver() {
  return std::make_unique<Win32InstanceDriver>();
}

}  // namespace paneshell::instance

namespace {

// What only Windows has of a running program: how it is started, and what a
// setup program looks for.
class RunningProgramTest : public ProgramTest {
 protected:
  std::wstring environment_for(const fs::path& local) {
    return instance_environment(local, local / "runtime_log.json", base_ / "inits.log");
  }
  HWND start_first(std::optional<Started>& first, const fs::path& local) {
    return ::start_first(first, environment_for(local), local / "runtime_log.json");
  }
};

// Started as Explorer starts a program (a starter without a console, so a
// console program would get a new one), the program makes no console: no
// console host runs for it while its window is up.
TEST_F(RunningProgramTest, StartedFromExplorerItMakesNoConsole) {
  const Started started(environment_for(base_), program(), CREATE_NEW_CONSOLE);
  const HWND form = main_window(started.id());
  ASSERT_TRUE(form);
  std::vector<std::wstring> children;
  const Handle processes(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(processes.get(), &entry); more;
       more = Process32NextW(processes.get(), &entry)) {
    if (entry.th32ParentProcessID == started.id()) children.emplace_back(entry.szExeFile);
  }
  for (const auto& child : children)
    EXPECT_NE(_wcsicmp(child.c_str(), L"conhost.exe"), 0) << "a console was made for the program";
  close(form, started);
}

// A setup program finds the running program by its mutex, held for the whole
// run, beside the data folder's lock: two data folders, two programs, one
// name; it goes with the last of them.
TEST_F(RunningProgramTest, WhileItRunsItHoldsTheApplicationMutex) {
  const auto held = [] {
    const Handle mutex(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\vasq.Corvane.x412.running"));
    return mutex != nullptr;
  };
  EXPECT_FALSE(held());
  std::optional<Started> one, two;
  const HWND form_one = start_first(one, base_ / "one");
  const HWND form_two = start_first(two, base_ / "two");
  ASSERT_TRUE(form_one && form_two);
  EXPECT_TRUE(held());
  close(form_one, *one);
  EXPECT_TRUE(held());
  close(form_two, *two);
  EXPECT_FALSE(held());
}

// The end of the session (log-off, shutdown) while the page's requests run:
// the window closes as the user would close it, the engine pauses, the place
// is kept, and the program ends normally.
TEST_F(ProgramTest, TheEndOfTheSessionClosesTheProgramAsTheUserWould) {
  const fs::path log = base_ / "runtime_log.json";
  const auto call = [](const std::string& id, const char* name, const json& args) {
    return "{key} " + id + " " + json({{"name", name}, {"args", args}}).dump();
  };
  const auto post = [](const std::string& text) { return json({{"post", {{"string", text}}}}); };
  json busy = json::array({post(call("e1", "startMonitor", json::array()))});
  for (int i = 2; i <= 5; ++i)
    busy.push_back(
        post(call("e" + std::to_string(i), "request", {i, {{"op", "sleep"}, {"ms", 1500}}})));
  const std::u8string log_name = log.u8string();
  const json script = {
      {"log", std::string(log_name.begin(), log_name.end())},
      {"rules",
       {{{"on", "navigate"}, {"do", {{{"complete", true}}}}},
        {{"on", "script"}, {"contains", "refresh();"}, {"times", 1}, {"do", busy}}}}};
  std::ofstream(base_ / "script.json", std::ios::binary) << script.dump();
  const fs::path pauses = base_ / "pause.log";
  const Started program(
      environment_block({{L"LOCALAPPDATA", base_.wstring()},
                         {L"PANESHELL_ERROR_BOX", L"none"},
                         {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", test_runtime().wstring()},
                         {L"PANESHELL_TEST_RUNTIME_SCRIPT", (base_ / "script.json").wstring()},
                         {L"TRADECORE_PAUSE_LOG", pauses.wstring()}}));
  const HWND form = main_window(program.id());
  ASSERT_TRUE(form);
  // The last request has been taken (its promise settled); the workers run.
  const auto taken = [&] {
    const json record = json::parse(read(log), nullptr, false);
    if (!record.is_object()) return false;
    for (const auto& e : record["events"]) {
      if (e["kind"] == "script" &&
          e["script"].get<std::string>().find("__host_settle(\"e5\"") != std::string::npos)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(taken, 30s)) << read(log);
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(form, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000,
                                  &answer));
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
  SendMessageTimeoutW(form, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer);
  EXPECT_EQ(program.wait(30s), 0u);
  EXPECT_EQ(read(pauses), "pause\n");
  const fs::path data = base_ / "vasq_Corvane_x412" / "modern";
  const json place = json::parse(read(data / "window_place.json"), nullptr, false);
  ASSERT_TRUE(place.is_object()) << read(data / "window_place.json");
  EXPECT_EQ(place["version"], 1);
  EXPECT_FALSE(fs::exists(data / "startup_error.txt")) << read(data / "startup_error.txt");
}

}  // namespace
