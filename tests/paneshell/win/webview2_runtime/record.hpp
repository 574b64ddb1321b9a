// The test runtime's shared record of what the backend did, and the rules and
// settings a test or a script file gives it. Part of the runtime's one
// translation unit (exports.cpp).
#pragma once

#include "common.hpp"

namespace {

// ---- The shared record ----

class Session;
class WebView;
class Controller;

struct Rule {
  std::string on;
  std::string contains;
  int times = -1;  // -1: always
  json acts;
};

struct FailRule {
  std::string contains;
  std::string message;
  bool hold = false;  // the script never completes
};

json fresh_record() {
  // The settings start as the real runtime's defaults: everything on.
  return {{"environments", json::array()},
          {"controllers", json::array()},
          {"settings",
           {{"IsStatusBarEnabled", true},
            {"AreDevToolsEnabled", true},
            {"AreDefaultContextMenusEnabled", true},
            {"AreBrowserAcceleratorKeysEnabled", true},
            {"IsZoomControlEnabled", true}}},
          {"documents", json::array()},
          {"pages", json::object()},
          {"marks", json::object()},
          {"events", json::array()},
          {"problems", json::array()}};
}

std::atomic<long> live_objects{0};

struct BrowserProcess;

// What a creation (of an environment or a controller) completes with: a
// result, or never.
struct Outcome {
  HRESULT result = S_OK;
  bool hang = false;
};

// A controller asked for whose completion has not come: the parent's
// destruction completes it with E_ABORT, inside DestroyWindow.
struct PendingController {
  HWND parent = nullptr;
  Ref<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler;
  bool done = false;
};

struct Runtime {
  std::mutex mutex;
  json record = fresh_record();
  bool environment10 = true;
  bool webview21 = true;
  bool settings3 = true;
  std::deque<Outcome> environment_outcomes;  // of the next creations, in order; then S_OK
  std::deque<Outcome> controller_outcomes;
  int browser_exit_ms = 0;       // after the last web view closed; -1: never
  int environment_delay_ms = 0;  // before a new environment's completion
  bool auto_load = false;        // a navigation not cancelled commits and completes by itself
  bool controller4 = true;       // the runtime offers ICoreWebView2Controller4
  HRESULT navigate_to_string_result = S_OK;  // what NavigateToString returns
  int documents = 0;                         // documents shown so far, in every web view
  json first_line_calls = json::array();     // what each page's script calls at its first line
  int reloads_at_start = 0;                  // pages still to reload themselves at their first line
  std::vector<Ref<IUnknown>> held_creations;  // completions that never come
  std::vector<std::shared_ptr<PendingController>> pending_controllers;
  std::vector<std::shared_ptr<BrowserProcess>> running;  // browsers that never exit
  std::vector<FailRule> failures;
  std::vector<Rule> rules;
  std::string log;
  std::string key;
  std::weak_ptr<Session> session;
  bool script_read = false;

  // Writes the record to the log of a scripted run; called with `mutex` held.
  void write_log() {
    if (log.empty()) return;
    json copy = record;
    copy["live_objects"] = live_objects.load();
    std::ofstream(std::filesystem::path(wide(log)), std::ios::binary | std::ios::trunc)
        << copy.dump(1);
  }
};

// Never destroyed: the backend may release objects while the process ends.
Runtime& runtime() {
  static Runtime* instance = new Runtime;
  return *instance;
}

// The call key the page's script holds: handed to the document by a script
// that calls __host_key('<key>'), or written into the injected script itself.
void take_key_locked(std::string& key, const std::string& script) {
  const std::size_t handed = channel_script::key_call_at(script);
  if (handed != std::string::npos) {
    if (std::string found = channel_script::first_key(script.substr(handed)); !found.empty())
      key = found;
  } else if (key.empty()) {
    key = channel_script::first_key(script);
  }
}

void take_key(Runtime& r, const std::string& script) { take_key_locked(r.key, script); }

void note(json event) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  r.record["events"].push_back(std::move(event));
  r.write_log();
}

void problem(const std::string& text) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  r.record["problems"].push_back(text);
  r.write_log();
}

template <typename F>
void edit_record(F&& change) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  change(r.record);
  r.write_log();
}

// "hang", a number or a "0x..." text.
Outcome outcome_of(const json& value) {
  if (value == "hang") return {S_OK, true};
  if (value.is_string())
    return {static_cast<HRESULT>(std::stoul(value.get<std::string>(), nullptr, 0)), false};
  return {static_cast<HRESULT>(value.get<std::uint32_t>()), false};
}

void read_config(const json& config) {
  Runtime& r = runtime();
  r.environment10 = config.value("environment10", true);
  r.webview21 = config.value("webview21", true);
  r.settings3 = config.value("settings3", true);
  r.browser_exit_ms = config.value("browser_exit_ms", 0);
  r.auto_load = config.value("auto_load", false);
  r.environment_delay_ms = config.value("environment_delay_ms", 0);
  r.controller4 = config.value("controller4", true);
  r.navigate_to_string_result = config.contains("navigate_to_string_result")
                                    ? outcome_of(config["navigate_to_string_result"]).result
                                    : S_OK;
  r.first_line_calls = config.value("first_line_calls", json::array());
  r.reloads_at_start = config.value("reloads_at_start", 0);
  r.environment_outcomes.clear();
  r.controller_outcomes.clear();
  for (const auto& value : config.value("environment_results", json::array()))
    r.environment_outcomes.push_back(outcome_of(value));
  for (const auto& value : config.value("controller_results", json::array()))
    r.controller_outcomes.push_back(outcome_of(value));
}

// The next outcome of a creation; called with the mutex held.
Outcome next_outcome(std::deque<Outcome>& outcomes) {
  if (outcomes.empty()) return {};
  Outcome next = outcomes.front();
  outcomes.pop_front();
  return next;
}

// The script file of a program started by a test, read once.
void read_script() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  if (r.script_read) return;
  r.script_read = true;
  const wchar_t* name = _wgetenv(L"PANESHELL_TEST_RUNTIME_SCRIPT");
  if (!name || !*name) return;
  std::ifstream in{std::filesystem::path(name), std::ios::binary};
  const json script = json::parse(in, nullptr, false);
  if (script.is_discarded() || !script.is_object() || !script.value("log", json("")).is_string()) {
    r.record["problems"].push_back("the runtime script is not a JSON object with a log file name");
    return;
  }
  r.log = script.value("log", std::string());
  read_config(script.value("config", json::object()));
  for (const auto& f : script.value("fail", json::array())) {
    r.failures.push_back(
        {f.value("contains", std::string()), f.value("message", std::string("Error"))});
  }
  for (const auto& rule : script.value("rules", json::array())) {
    r.rules.push_back({rule.value("on", std::string()), rule.value("contains", std::string()),
                       rule.value("times", -1), rule.value("do", json::array())});
  }
  r.write_log();
}

}  // namespace
