// The window contract's driver for the headless fake: the test plays the page
// through the fake's own controls, and its scripts are recorded, not run.
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "fake_toolkit.hpp"
#include "window_driver.hpp"

namespace paneshell::contract {
namespace {

using namespace std::chrono_literals;
using toolkit::FakeWindow;
using toolkit::NavigationRequest;

// The opening of a mark's script: mark_script() puts it in front and marks() finds it again as a
// prefix, so both must use this same text.
constexpr const char* MARK = "__contract_mark(";
constexpr const char* ENDLESS = "__contract_endless()";
constexpr const char* FAILING = "__contract_fail()";

// An unchecked cast: it holds only while the suite's windows come from the FakeToolkit that
// make_toolkit() hands out.
FakeWindow& fake(toolkit::Window& window) { return static_cast<FakeWindow&>(window); }

class FakeWindowDriver final : public WindowDriver {
 public:
  std::string cannot_show(const std::string& row) const override {
    if (row == "RefusesAnotherWebViewEngine") return "the fake stands in for every engine";
    return {};
  }
  std::unique_ptr<toolkit::Toolkit> make_toolkit() override {
    return std::make_unique<toolkit::FakeToolkit>();
  }

  toolkit::WindowSettings window_settings(toolkit::JsApi api) override {
    toolkit::WindowSettings settings;
    settings.title = "window contract";
    settings.page = "/contract/index.html";
    settings.js_api = std::move(api);
    return settings;
  }
  toolkit::StartSettings start_settings() override { return {}; }

  // Must run before marks() can find anything, since it stores the window. It also sets up the two
  // special scripts: the endless one is held, the failing one throws boom from the hook.
  void page_runs(toolkit::Window& window) override {
    window_ = &fake(window);
    window_->hold_scripts(ENDLESS);
    window_->set_script_hook([](const std::string& script) {
      if (script == FAILING) throw std::runtime_error("boom");
    });
  }
  void close(toolkit::Window& window) override { fake(window).close(); }

  std::string own_address(toolkit::Window&, const std::string& file) override {
    return "fake://page/" + file;
  }
  std::string foreign_address() override { return "https://elsewhere.example/"; }
  std::string shown_address(toolkit::Window& window) override { return fake(window).address(); }

  // No answer within the limit, or an unexpected exception, gives an empty outcome; a fulfilled
  // call carries its value, and a rejected one the error's message with the second flag false.
  PageOutcome page_call(toolkit::Window& window, const std::string& name, const json& args,
                        std::chrono::milliseconds limit) override {
    auto result = fake(window).call_async(name, args);
    if (result.wait_for(limit) != std::future_status::ready) return {};
    try {
      return {true, true, result.get()};
    } catch (const toolkit::PageCallRejected& error) {
      return {true, false, error.what()};
    } catch (...) {
      return {};
    }
  }
  void page_fires(toolkit::Window& window, const std::string& name, const json& args,
                  int count) override {
    for (int i = 1; i <= count; ++i) {
      // The call's number goes before the arguments: args ["a"] with count 2 sends [1, "a"] and
      // then [2, "a"].
      json call = json::array({i});
      for (const auto& arg : args) call.push_back(arg);
      fake(window).call_async(name, std::move(call));
    }
  }
  void foreign_calls(toolkit::Window& window, const std::string& name, const json& args) override {
    const std::string body = json{{"name", name}, {"args", args}}.dump();
    // The same call in four wrappings: behind a made-up prefix, behind null, bare, and with
    // nothing before the t: part.
    for (const std::string& message : {"0123456789abcdef0123456789abcdef t:1 " + body,
                                       "null t:2 " + body, body, std::string(" t:3 ") + body}) {
      fake(window).post_message(message);
    }
  }
  void page_reload(toolkit::Window& window) override {
    NavigationRequest reload;
    reload.uri = fake(window).page_address();
    fake(window).navigate(reload);
  }
  void page_leaves(toolkit::Window& window, Way way, const std::string& uri) override {
    NavigationRequest request;
    request.uri = uri;
    // Only link, new_window_link and window_open set user_gesture; their script and timer twins
    // make the same request without it.
    switch (way) {
      case Way::link:
        request.link = true;
        request.user_gesture = true;
        break;
      case Way::new_window_link:
      case Way::window_open:
        request.kind = NavigationRequest::Kind::new_window;
        request.user_gesture = true;
        break;
      case Way::script_link:
        request.link = true;
        break;
      case Way::script_new_window_link:
      case Way::timer_window_open:
        request.kind = NavigationRequest::Kind::new_window;
        break;
      // These reach the window as a plain navigation, with none of the flags set.
      case Way::location:
      case Way::form_post:
      case Way::meta_refresh:
        break;
      // An address of the fake's own page is kept, as pushState would accept it; a foreign one
      // gives way to the address shown now.
      case Way::history:
        // pushState to another origin throws in the page; go(0) reloads it.
        if (uri.rfind("fake://page/", 0) != 0) request.uri = fake(window).address();
        break;
      case Way::download:
        request.kind = NavigationRequest::Kind::download;
        break;
    }
    fake(window).navigate(request);
  }

  std::string mark_script(const std::string& mark) override {
    // JSON quotes and escapes the mark, so that marks() can parse back whatever text it holds.
    return MARK + json(mark).dump() + ")";
  }
  std::map<DocumentId, std::vector<std::string>> marks() override {
    std::map<DocumentId, std::vector<std::string>> found;
    if (!window_) return found;
    const std::string open = MARK;
    for (const auto& ran : window_->ran()) {
      if (ran.script.rfind(open, 0) != 0) continue;
      // Cuts out the JSON between the opening and the closing bracket: __contract_mark("a") has 20
      // characters and the opening 16, so it takes 3 characters from 16 on, the a in its quotes.
      const std::string text = ran.script.substr(open.size(), ran.script.size() - open.size() - 1);
      found[ran.document].push_back(json::parse(text).get<std::string>());
    }
    return found;
  }
  std::string endless_script() override { return ENDLESS; }
  std::string failing_script() override { return FAILING; }
  std::chrono::milliseconds settle_time() const override { return 0ms; }
  void kill_web_process(toolkit::Window& window) override { fake(window).kill_web_process(); }

 private:
  // Not owned; null until page_runs(), then the window last passed to it.
  FakeWindow* window_ = nullptr;
};

}  // namespace

std::unique_ptr<WindowDriver> make_driver() { return std::make_unique<FakeWindowDriver>(); }

}  // namespace paneshell::contract
