#pragma once
// The real program in a real WebKitGTK window, for end-to-end tests. Each test
// lays out its own copy of the program with a test page; the page reports what
// it sees to a loopback collector that the test runs, and the test closes the
// window as a user would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/web_processes.hpp"
#include "collector.hpp"
#include "x11_windows.hpp"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* TITLE = "qel Corvane";

inline std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reports, the page contract's two functions, and the scenario's hook. The
// page counts its loads in sessionStorage, which a reload keeps.
inline std::string page_prelude(const Collector& collector) {
  return R"js(
  var COLLECTOR = ')js" +
         collector.origin() + R"js(';
  // A scenario may reload the page right after refresh(): that report is sent
  // with keepalive so the navigation cannot cancel it. Only that one, since
  // the browser caps the bytes of keepalive requests in flight.
  function report(kind, data) {
    fetch(COLLECTOR + '/r', {method: 'POST', mode: 'no-cors', keepalive: kind === 'refresh',
        body: JSON.stringify({kind: kind, data: data === undefined ? null : data})});
  }
  var loads = +(sessionStorage.getItem('loads') || 0) + 1;
  sessionStorage.setItem('loads', String(loads));
  function onNativeResult(id, value) {
    report('result', {id: id, value: value, at: Date.now(), loads: loads});
  }
  function refresh() {
    report('refresh', {loads: loads, members: Object.keys(window.Native).sort(),
                       origin: location.origin});
    scenario(loads);
  }
  function echo(value) { return JSON.stringify({op: 'echo', value: value}); }
  function later(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
)js";
}

class Program {
 public:
  // The program's own folder under `base`, with the test page as its page.
  Program(const fs::path& base, const std::string& page_html, bool with_assets = true)
      : app_(base / "app"), local_(base / "local"), xdg_(base / "xdg") {
    fs::create_directories(app_);
    // PANESHELL_TEST_EXE runs the tests against another build of the program.
    const char* exe = std::getenv("PANESHELL_TEST_EXE");
    fs::copy_file(exe && *exe ? exe : PANESHELL_EXE, app_ / "paneshell",
                  fs::copy_options::overwrite_existing);
    lay_out_browser();
    if (with_assets) {
      fs::create_directories(app_ / "assets");
      fs::copy_file(fs::path(PANESHELL_ASSETS) / "vasq.ico", app_ / "assets" / "vasq.ico",
                    fs::copy_options::overwrite_existing);
      std::ofstream(app_ / "assets" / "desktop_index.html", std::ios::binary) << page_html;
    }
  }
  fs::path data() const { return local_ / "vasq_Corvane_x412" / "modern"; }
  fs::path local() const { return local_; }  // its LOCALAPPDATA
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // The addresses the program handed to the user's browser, in order. The
  // browser is the test's own: a handler for web addresses named the default
  // in the program's XDG folders, which records each argument it gets, so no
  // test ever starts the machine's real browser.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(xdg_ / "opened.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path assets() const { return app_ / "assets"; }  // served beside the page
  int count_windows() const { return e2e::count_windows(TITLE, pid_); }
  pid_t pid() const { return pid_; }
  int close_windows() const { return e2e::close_windows(TITLE, pid_); }

  void start(const std::map<std::string, std::optional<std::string>>& changes = {}) {
    std::map<std::string, std::optional<std::string>> env_changes = changes;
    env_changes.emplace("LOCALAPPDATA", local_.string());
    env_changes.emplace("XDG_DATA_HOME", (xdg_ / "data").string());
    env_changes.emplace("XDG_CONFIG_HOME", (xdg_ / "config").string());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      if (!env_changes.count(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : env_changes)
      if (value) env.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = (app_ / "paneshell").string();
    char* argv[] = {exe.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  }

  // The exit status, or nullopt when the program still runs after `limit`
  // (it is then killed).
  std::optional<int> wait_exit(std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto status = exit_status()) return status;
      if (std::chrono::steady_clock::now() > until) {
        int status = 0;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return std::nullopt;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // The exit status once the program has ended, without waiting; nullopt
  // while it runs.
  std::optional<int> exit_status() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

  // Closes the main window the way its close button does, then waits for the end.
  std::optional<int> close_and_wait() {
    if (!wait_for_window()) return std::nullopt;
    e2e::close_windows(TITLE, pid_);
    return wait_exit();
  }

  bool wait_for_window(std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (e2e::count_windows(TITLE, pid_) == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

 private:
  void lay_out_browser() {
    fs::create_directories(xdg_ / "data" / "applications");
    fs::create_directories(xdg_ / "config");
    const fs::path handler = xdg_ / "record.sh";
    std::ofstream(handler) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                           << (xdg_ / "opened.log").string() << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream(xdg_ / "data" / "applications" / "paneshell-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(xdg_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=paneshell-test-browser.desktop\n"
           "x-scheme-handler/https=paneshell-test-browser.desktop\n";
  }

  fs::path app_, local_, xdg_;
  pid_t pid_ = 0;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("paneshell_program_" + std::to_string(rd()));
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  void need_display() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  std::string page(const std::string& scenario) {
    return "<!doctype html><meta charset=utf-8><title>test</title><body><script>" +
           page_prelude(collector_) + scenario + "</script></body>";
  }
  static std::map<long long, json> results_by_id(const std::vector<json>& results) {
    std::map<long long, json> by_id;
    for (const auto& r : results) by_id[r["id"].get<long long>()] = r["value"];
    return by_id;
  }

  fs::path base_;
  Collector collector_;
};

}  // namespace e2e
