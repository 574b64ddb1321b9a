// The window contract's driver for the WebView2 window, against the test
// runtime under Wine (webview2_runtime/): nothing renders and no script runs,
// so the runtime plays the page (its navigations complete by themselves, and
// its channel script is played as webview2_runtime/channel_page_player.hpp
// describes), and this driver plays the page's other acts through the
// runtime's hooks. The runtime is
// found through WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, set for the whole run.
// With PANESHELL_TEST_WEBVIEW21=off the runtime offers no
// ExecuteScriptWithResult, so the window evaluates through ExecuteScript and
// its self-reporting scripts (scoped ones included).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/win_test_support.hpp"
#include "toolkit/webview2_abi.hpp"
#include "toolkit/webview2_toolkit.hpp"
#include "webview2_runtime/test_runtime.hpp"
#include "window_driver.hpp"

namespace paneshell::contract {
namespace {

namespace fs = std::filesystem;
namespace wv = toolkit::webview2;
using namespace std::chrono_literals;

const std::string ORIGIN = std::string("https://") + wv::HOST_NAME + "/";

using win_test::hooks;
using win_test::record;
using win_test::wide;

const testing::Environment* const installed =
    testing::AddGlobalTestEnvironment(new win_test::RuntimeInstalled);

std::string json_text(const json& value) { return value.dump(); }

class WebView2Driver final : public WindowDriver {
 public:
  WebView2Driver() {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("webview2_contract_" + std::to_string(rd()));
    fs::create_directories(base_ / "site");
    std::ofstream(base_ / "site" / "index.html") << "<!doctype html><title>contract</title>";
    // Navigations complete by themselves; the suite's endless and failing
    // scripts are the runtime's held and failing ones.
    json config = {{"auto_load", true}};
    if (const char* offer = std::getenv("PANESHELL_TEST_WEBVIEW21");
        offer && offer == std::string("off"))
      config["webview21"] = false;
    hooks().reset(config.dump().c_str());
    hooks().hold_scripts(L"__contract_endless");
    hooks().fail_scripts(L"__contract_fails", L"Error: the contract's failing script");
  }
  ~WebView2Driver() override {
    std::error_code ignored;
    if (hooks().live_objects() == 0) fs::remove_all(base_, ignored);
  }

  std::unique_ptr<toolkit::Toolkit> make_toolkit() override {
    return wv::make_toolkit(wv::Limits{});
  }
  toolkit::WindowSettings window_settings(toolkit::JsApi api) override {
    toolkit::WindowSettings s;
    s.title = "window contract";
    s.page = (base_ / "site" / "index.html").string();
    s.js_api = std::move(api);
    s.width = 640;
    s.height = 480;
    s.background_color = "#0a1017";
    return s;
  }
  toolkit::StartSettings start_settings() override {
    toolkit::StartSettings s;
    s.gui = "edgechromium";
    s.private_mode = false;
    s.storage_path = (base_ / "storage").string();
    return s;
  }
  std::chrono::milliseconds settle_time() const override { return 200ms; }
  bool blank_commits_anyway() const override { return true; }

  void close(toolkit::Window&) override {
    // Once the window has its web view (a row may end before the runtime
    // answered): the user's close button, then.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (record()["controllers"].empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    if (hooks().close_window() != 0) {
      // No web view at all: the window itself.
      if (HWND window = FindWindowW(nullptr, L"window contract"))
        PostMessageW(window, WM_CLOSE, 0, 0);
    }
  }

  std::string own_address(toolkit::Window&, const std::string& file) override {
    return ORIGIN + file;
  }
  std::string foreign_address() override { return "https://elsewhere.example/"; }
  std::string shown_address(toolkit::Window&) override {
    const json r = record();
    std::string shown = "about:blank";
    for (const auto& e : r["events"]) {
      if (e["kind"] == "content_loading") shown = e["uri"];
    }
    return shown;
  }

  PageOutcome page_call(toolkit::Window&, const std::string& name, const json& args,
                        std::chrono::milliseconds limit) override {
    char id[64] = {};
    PageOutcome outcome;
    if (hooks().page_call(wide(name).c_str(), wide(json_text(args)).c_str(), id, sizeof id) != 0)
      return outcome;
    // The id names the document: "d<document>:<n>".
    const std::string call = id;
    const std::string document = call.substr(1, call.find(':') - 1);
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      const json r = record();
      const json& page = r["pages"][document];
      if (page.is_object()) {
        for (const auto& c : page["calls"]) {
          if (c["id"] == call && c["settled"] == true) {
            outcome.settled = true;
            outcome.ok = c["ok"];
            outcome.value = c["value"];
            return outcome;
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    return outcome;
  }
  void page_fires(toolkit::Window&, const std::string& name, const json& args, int count) override {
    hooks().page_fires(wide(name).c_str(), wide(json_text(args)).c_str(), count);
  }
  void foreign_calls(toolkit::Window&, const std::string& name, const json& args) override {
    const std::string key = current_key();
    const std::string body = json({{"name", name}, {"args", args}}).dump();
    // A frame of another origin (its messages are not the top document's on
    // WebView2, but a page of another origin posting with the right key), a
    // page of our origin without a key, and one with a key of its own.
    const std::vector<std::pair<std::string, std::string>> posts = {
        {foreign_address() + "frame.html", key + " f1 " + body},
        {ORIGIN + "index.html", "f2 " + body},
        {ORIGIN + "index.html", std::string(32, '0') + " f3 " + body},
    };
    for (const auto& [source, text] : posts) {
      hooks().post_message(wide(source).c_str(), wide(json(text).dump()).c_str());
    }
  }
  void page_reload(toolkit::Window& window) override {
    hooks().navigate(wide(shown_address(window)).c_str(), 0);
  }
  void page_leaves(toolkit::Window& window, Way way, const std::string& uri) override {
    const std::wstring target = wide(uri);
    switch (way) {
      case Way::link:
        hooks().navigate(target.c_str(), 1);
        break;
      case Way::new_window_link:
        hooks().new_window(target.c_str(), 1);
        break;
      case Way::window_open:  // from a click handler
        hooks().new_window(target.c_str(), 1);
        break;
      case Way::script_link:
        hooks().navigate(target.c_str(), 0);
        break;
      case Way::script_new_window_link:
      case Way::timer_window_open:
        hooks().new_window(target.c_str(), 0);
        break;
      case Way::location:
      case Way::form_post:  // form.submit() from script: not the user's doing
      case Way::meta_refresh:
        hooks().navigate(target.c_str(), 0);
        break;
      case Way::history:
        // pushState to another origin throws; history.go(0) reloads the page.
        page_reload(window);
        break;
      case Way::download:
        hooks().download(target.c_str());
        break;
    }
  }

  std::string mark_script(const std::string& mark) override {
    return "window.__contract_mark('" + mark + "')";
  }
  // The window numbers its documents by the order of their commits (every
  // top-level commit counts, ours or not): the n-th ContentLoading the runtime
  // raised for this window's web views is document n.
  std::map<DocumentId, std::vector<std::string>> marks() override {
    const json r = record();
    std::map<int, DocumentId> numbers;
    DocumentId next = 0;
    for (const auto& e : r["events"]) {
      if (e["kind"] == "content_loading") numbers[e["document"].get<int>()] = ++next;
    }
    std::map<DocumentId, std::vector<std::string>> found;
    for (const auto& [document, marks] : r["marks"].items()) {
      const auto number = numbers.find(std::stoi(document));
      if (number == numbers.end()) continue;
      for (const auto& mark : marks) found[number->second].push_back(mark);
    }
    return found;
  }
  std::string endless_script() override { return "__contract_endless()"; }
  std::string failing_script() override { return "throw new Error('__contract_fails')"; }
  void kill_web_process(toolkit::Window&) override {
    hooks().fail_process(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  }

 private:
  // The key the document shown now holds.
  std::string current_key() {
    const json r = record();
    std::string shown;
    for (const auto& e : r["events"]) {
      if (e["kind"] == "content_loading") shown = std::to_string(e["document"].get<int>());
    }
    const json& page = r["pages"][shown];
    return page.is_object() ? page["key"].get<std::string>() : std::string();
  }

  fs::path base_;
};

}  // namespace

std::unique_ptr<WindowDriver> make_driver() { return std::make_unique<WebView2Driver>(); }

}  // namespace paneshell::contract
