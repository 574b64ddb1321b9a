// paneshell.exe started with its own environment: without a web-view backend its
// start fails at the first step, and the start-up guard reports that under the
// data folder and ends the program normally. The error box is switched off
// (PANESHELL_ERROR_BOX=none) so that no user is needed.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>

namespace {

namespace fs = std::filesystem;

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

fs::path program() {
  std::wstring name(32768, L'\0');
  name.resize(GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return fs::path(name).parent_path() / "paneshell.exe";
}

struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

// This process's environment with `changes` applied; nullopt removes a variable.
std::wstring environment_block(const std::map<std::wstring, std::optional<std::wstring>>& changes) {
  std::map<std::wstring, std::wstring, NoCase> variables;
  const std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> current(GetEnvironmentStringsW(),
                                                                              &FreeEnvironmentStringsW);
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

// Runs the program to its end; its exit code.
DWORD run(const std::wstring& environment) {
  const std::wstring exe = program().wstring();
  std::wstring command = L"\"" + exe + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      const_cast<wchar_t*>(environment.c_str()), nullptr, &startup, &process)) {
    throw std::runtime_error("cannot start paneshell.exe: error " + std::to_string(GetLastError()));
  }
  const Handle process_handle(process.hProcess), thread_handle(process.hThread);
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    throw std::runtime_error("paneshell.exe did not end");
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  return code;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string EXPECTED_REPORT =
    "ToolkitUnavailable: WebView2 backend not built: this paneshell was built without the Microsoft Edge "
    "WebView2 SDK";

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("paneshell_program_" + std::to_string(rd()));
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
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
      {"LOCALAPPDATA outside the ANSI code page", L"\u06a9\u0627\u0631\u0628\u0631\\Local", L"Profile",
       L"\u06a9\u0627\u0631\u0628\u0631\\Local\\vasq_Corvane_x412\\modern"},
      {"no LOCALAPPDATA: the user's profile", std::nullopt, L"Profile", L"Profile\\vasq_Corvane_x412\\modern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::wstring> local;
    if (c.local_app_data) local = (base_ / *c.local_app_data).wstring();
    const std::wstring environment = environment_block({{L"LOCALAPPDATA", local},
                                                        {L"USERPROFILE", (base_ / c.profile).wstring()},
                                                        {L"PANESHELL_ERROR_BOX", L"none"}});
    const fs::path report = base_ / c.data / "startup_error.txt";

    EXPECT_EQ(run(environment), 0u);
    EXPECT_EQ(read(report), EXPECTED_REPORT);

    // A second failed start replaces the report rather than adding to it.
    std::ofstream(report, std::ios::binary) << "an earlier, longer report from another start";
    EXPECT_EQ(run(environment), 0u);
    EXPECT_EQ(read(report), EXPECTED_REPORT);
    EXPECT_FALSE(fs::exists(base_ / c.data / "browser"));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
}

}  // namespace
