// platform::open_in_browser on POSIX hands the address to the desktop's
// handler for web addresses as one argument, through GIO and no shell. The
// desktop here is the test's own: a handler of its own, named the default in
// the test's XDG folders, records what it is given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PosixBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("browser_test_" + std::to_string(rd()));
    fs::create_directories(base_ / "data" / "applications");
    fs::create_directories(base_ / "config");
    log_ = base_ / "opened.log";
    const fs::path handler = base_ / "record.sh";
    // One line with the number of arguments, then each in brackets.
    std::ofstream(handler)
        << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } >> '"
        << log_.string() << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream(base_ / "data" / "applications" / "paneshell-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(base_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=paneshell-test-browser.desktop\n"
           "x-scheme-handler/https=paneshell-test-browser.desktop\n";
    // Before GIO reads them: this program has no other test.
    setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (base_ / "none").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string opened(std::size_t lines) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const std::string text = read(log_);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
          std::chrono::steady_clock::now() > until)
        return text;
      std::this_thread::sleep_for(20ms);
    }
  }

  fs::path base_, log_;
};

TEST_F(PosixBrowser, TheHandlerGetsTheAddressAsOneArgumentUnchanged) {
  const std::string tricky = "https://example.org/a;$(touch /tmp/x)`id`?q='b'&c=%22d%22#e";
  paneshell::platform::open_in_browser(tricky);
  EXPECT_EQ(opened(2), "1\n[" + tricky + "]\n");
  paneshell::platform::open_in_browser("http://127.0.0.1:8/x");
  EXPECT_EQ(opened(4), "1\n[" + tricky + "]\n1\n[http://127.0.0.1:8/x]\n");
}

}  // namespace
