// poolsift-scan.exe on a console of its own: the Persian progress messages and
// a table row with a Persian symbol must be there as the characters they are,
// whatever the console's code page; with standard error redirected to a file,
// the file holds the messages as UTF-8. A console needs a desktop (under Wine,
// an X display); without one the test skips.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <type_traits>

namespace {

namespace fs = std::filesystem;

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

fs::path own_folder() {
  std::wstring name(32768, L'\0');
  name.resize(GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return fs::path(name).parent_path();
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::wstring wide(const std::string& utf8) {
  std::wstring text(utf8.size(), L'\0');
  text.resize(static_cast<std::size_t>(
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                          static_cast<int>(text.size()))));
  return text;
}

// A symbol no ANSI or OEM code page holds: Persian and an emoji.
const std::string SYMBOL = "\xd9\x85\xd9\x88\xd8\xac \xf0\x9f\x8c\x8a";
// The last progress message of the sample scan.
const std::string LAST_STEP =
    "\xd8\xa8\xd8\xb1\xd8\xb1\xd8\xb3\xdb\x8c \xd8\xa7\xd9\x85\xd9\x86\xdb\x8c\xd8\xaa \xd9\x88 "
    "\xd8\xaa\xd8\xa7\xd8\xb1\xdb\x8c\xd8\xae\xda\x86\xd9\x87 16/16";

class Console : public testing::Test {
 protected:
  void SetUp() override {
    FreeConsole();
    if (!AllocConsole()) GTEST_SKIP() << "no console: no desktop to show one on";
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    screen_.reset(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr));
    ASSERT_NE(screen_.get(), INVALID_HANDLE_VALUE);
    // Wide and tall enough that no line wraps or scrolls away; a code page that
    // holds no Persian.
    ASSERT_TRUE(SetConsoleScreenBufferSize(screen_.get(), COORD{SHORT{WIDTH}, SHORT{HEIGHT}}));
    SetConsoleOutputCP(437);

    std::random_device rd;
    base_ = fs::temp_directory_path() / ("poolsift_console_" + std::to_string(rd()));
    fs::create_directories(base_);
    // The sample scan with one token's symbol in Persian.
    std::string tape = read(POOLSIFT_SAMPLE_SCAN);
    const std::string plain = "\\\"symbol\\\":\\\"WAVE\\\"";
    for (std::size_t at = tape.find(plain); at != std::string::npos; at = tape.find(plain, at))
      tape.replace(at, plain.size(), "\\\"symbol\\\":\\\"" + SYMBOL + "\\\"");
    std::ofstream(base_ / "scan.jsonl", std::ios::binary) << tape;
  }
  void TearDown() override {
    screen_.reset();
    FreeConsole();
    fs::remove_all(base_);
  }

  // Runs the command on this console with standard error there or in `log`.
  void run(const fs::path* log) {
    const std::wstring exe = (own_folder() / "poolsift-scan.exe").wstring();
    std::wstring command =
        L"\"" + exe + L"\" --replay \"" + (base_ / "scan.jsonl").wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    Handle file;
    if (log != nullptr) {
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      file.reset(CreateFileW(log->c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             0, nullptr));
      ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = screen_.get();
      startup.hStdError = file.get();
    }
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, log != nullptr, 0,
                               nullptr, nullptr, &startup, &process))
        << GetLastError();
    const Handle process_handle(process.hProcess), thread_handle(process.hThread);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    EXPECT_EQ(code, 0u);
  }

  // What the console shows, line by line.
  std::wstring screen() const {
    std::wstring text(std::size_t{WIDTH} * HEIGHT, L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen_.get(), text.data(), static_cast<DWORD>(text.size()),
                                COORD{0, 0}, &read);
    text.resize(read);
    return text;
  }

  static constexpr int WIDTH = 240;
  static constexpr int HEIGHT = 300;
  Handle screen_;
  fs::path base_;
};

TEST_F(Console, MessagesAndTableReachTheConsoleAsTheCharactersTheyAre) {
  run(nullptr);
  const std::wstring shown = screen();
  EXPECT_NE(shown.find(wide(LAST_STEP)), std::wstring::npos) << "progress on the console";
  EXPECT_NE(shown.find(wide(SYMBOL)), std::wstring::npos) << "table row on the console";
}

TEST_F(Console, RedirectedMessagesAreUtf8AndTheTableStillReachesTheConsole) {
  const fs::path log = base_ / "stderr.txt";
  run(&log);
  EXPECT_NE(read(log).find(LAST_STEP), std::string::npos) << read(log);
  const std::wstring shown = screen();
  EXPECT_NE(shown.find(wide(SYMBOL)), std::wstring::npos) << "table row on the console";
  EXPECT_EQ(shown.find(wide(LAST_STEP)), std::wstring::npos) << "progress went to the file";
}

}  // namespace
