// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll: the
// interfaces the backend declares, with the runtime's threading rules and
// scripted behaviour instead of a browser. Nothing renders and no script runs;
// every call is recorded, and the test (or a script file) decides what the
// "page" does. See test_runtime.hpp for the hooks, the script and the record.
//
// One translation unit, its parts in headers of their own, each including
// the one before: common.hpp (texts, COM references), record.hpp (the shared
// record and its rules), com_plumbing.hpp, event_args.hpp (event arguments,
// results, settings), channel_page_player.hpp (the page's channel script as
// the runtime plays it), web_view.hpp, browser.hpp (browser process,
// controller, environment); here the rules' acts on the page and the
// exported hooks.
#include "browser.hpp"
#include "test_runtime.hpp"

namespace {

// ---- Rules and hooks ----

void act_on_page(const json& act) {
  // The mutex is held just long enough to copy the session and the key. The key is therefore the
  // one known when the rule fired, even if another is handed over before the posted act runs.
  Runtime& r = runtime();
  std::shared_ptr<Session> session;
  std::string key;
  {
    std::lock_guard lock(r.mutex);
    session = r.session.lock();
    key = r.key;
  }
  // The runtime holds the session only weakly. Once it is gone there is no page to act on, and the
  // act is dropped without a record.
  if (!session) return;
  session->post([session, act, key] {
    // The view is looked up when the act runs, not when it is posted, because it may have closed
    // in between. It can be null here, and only the close act works without one.
    WebView* view = current_webview(*session);
    // An act does one thing: complete is tried before close, and close before post, so an object
    // with several of these keys follows the first alone. For close only the presence of the key
    // counts, not its value.
    if (act.contains("complete")) {
      const bool success = act["complete"].get<bool>();
      // A failed load commits an error page: {"complete": false} calls content_loading(true) and
      // later finish with success false. The number 0 means nothing was committed, and then no
      // completion follows.
      if (const std::uint64_t navigation = view ? view->content_loading(!success) : 0) {
        // The completion is a message of its own, so the backend can deal with the commit first.
        // The view is looked up again since handling the commit may have closed it.
        session->post([session, success, navigation] {
          if (WebView* later = current_webview(*session)) later->finish(navigation, success);
        });
      }
    } else if (act.contains("close")) {
      note({{"kind", "close_window"}});
      // Posted rather than sent, so the window handles the close from its own message loop and not
      // inside this act. The event is noted even if there is no parent window.
      if (session->parent) PostMessageW(session->parent, WM_CLOSE, 0, 0);
    } else if (act.contains("post") && view) {
      const json& post = act["post"];
      // Lets a rule written in advance name values known only at run time: {source} becomes the
      // view's current source and {key} the key copied above.
      auto fill = [&](std::string text) {
        replace_all(text, "{source}", view->source());
        replace_all(text, "{key}", key);
        return text;
      };
      // Without a source of its own the message comes from the page now shown. A string takes
      // precedence over json; only the string has its placeholders filled, and with neither the
      // message is a JSON null.
      const std::string source = fill(post.value("source", std::string("{source}")));
      json message = post.contains("string") ? json(fill(post["string"].get<std::string>()))
                                             : post.value("json", json());
      view->post_message(source, message);
    }
  });
}

void run_rules(const std::string& kind, const std::string& text) {
  std::vector<json> acts;
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    for (Rule& rule : r.rules) {
      // A rule with times 2 fires twice, reaches 0 and is then skipped; the default -1 never
      // counts down. An empty `contains` matches any text. The search goes on after a match, so
      // several rules can fire for one event, in the order they were given.
      if (rule.on != kind || rule.times == 0 || text.find(rule.contains) == std::string::npos)
        continue;
      if (rule.times > 0) --rule.times;
      for (const auto& act : rule.acts) acts.push_back(act);
    }
  }
  // The acts were copied out so that they can run after the lock is released: act_on_page() takes
  // the same mutex and would deadlock under it.
  for (const auto& act : acts) act_on_page(act);
}

std::string apartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  // The call fails on a thread where COM has not been initialised, which is recorded as "none" and
  // refused by create_environment() like any other apartment that is not an STA.
  if (FAILED(CoGetApartmentType(&type, &qualifier))) return "none";
  switch (type) {
    case APTTYPE_STA:
    case APTTYPE_MAINSTA:
      return "STA";
    case APTTYPE_MTA:
      return "MTA";
    default:
      return "other";
  }
}

// The act of a hook on the current session's web view.
int hook(const std::function<bool(Session&, WebView&)>& act) {
  std::shared_ptr<Session> session = runtime().session.lock();
  if (!session) return -1;
  // Shared with the act instead of living on this stack, because an act not taken in time may
  // still run after this function has returned.
  auto acted = std::make_shared<std::atomic<bool>>(false);
  const int status = session->act([session, act, acted] {
    if (WebView* view = current_webview(*session)) *acted = act(*session, *view);
  });
  if (status != 0) return status;
  // Off the session's thread, 0 means the act ran and returned true; a missing view or an act that
  // returned false both give -1. On that thread the outcome is not waited for, so 0 says nothing
  // about it.
  return session->on_thread() || *acted ? 0 : -1;
}

// The same for an act with a value: the value, or -1 (nothing to act on) or
// -2 (not taken in time); on the runtime's thread itself 0.
long long hook_value(const std::function<long long(Session&, WebView&)>& act) {
  std::shared_ptr<Session> session = runtime().session.lock();
  if (!session) return -1;
  // Starts at -1 so that an act which finds no view leaves the answer for nothing to act on. It is
  // shared for the same reason as `acted` in hook().
  auto value = std::make_shared<std::atomic<long long>>(-1);
  const int status = session->act([session, act, value] {
    if (WebView* view = current_webview(*session)) *value = act(*session, *view);
  });
  if (status != 0) return status;
  return session->on_thread() ? 0 : value->load();
}

}  // namespace

// ---- Exports ----

namespace {

HRESULT create_environment(bool check_running_instance, int runtime_type, PCWSTR user_data_folder,
                           IUnknown* options,
                           wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                           json how) {
  // Comes first because the script file may set the outcomes, rules and log that the rest of this
  // call depends on.
  read_script();
  if (!handler) return E_POINTER;
  const std::string kind = apartment();
  // Merged into what the caller passed, so the loader's own entries stay. A null folder is
  // recorded as a JSON null, which keeps it distinct from an empty text.
  how.update({{"user_data_folder", user_data_folder ? json(utf8(user_data_folder)) : json()},
              {"runtime_type", runtime_type},
              {"check_running_instance", check_running_instance},
              {"apartment", kind},
              {"thread", GetCurrentThreadId()},
              {"options", options != nullptr}});
  // Recorded before the apartment is checked, so a refused creation still shows up with its thread
  // and apartment.
  edit_record([&](json& record) { record["environments"].push_back(how); });
  // The runtime's objects live in a single-threaded apartment with a message loop.
  if (kind != "STA") {
    problem("environment created on a thread that is not in a single-threaded apartment");
    return RPC_E_CHANGED_MODE;
  }
  if (user_data_folder && *user_data_folder) {
    // The real runtime keeps its profile in an EBWebView folder inside.
    std::error_code ignored;
    // A folder that cannot be made does not fail the creation; the error code overload also keeps
    // an exception from leaving this exported call.
    std::filesystem::create_directories(std::filesystem::path(user_data_folder) / L"EBWebView",
                                        ignored);
  }
  auto own = own_interface(handler, "CreateCoreWebView2Environment handler");
  if (!own) return E_NOINTERFACE;
  watch_destroyed_windows();
  Outcome outcome;
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    // Taken only after the checks above, so a call refused there does not use up one of the
    // scripted outcomes.
    outcome = next_outcome(r.environment_outcomes);
    // The reference keeps the handler alive although it is never called, until
    // webview2_test_reset() drops it.
    if (outcome.hang) r.held_creations.emplace_back(own.get());
  }
  if (outcome.hang) {
    // note() locks the mutex itself, so it has to wait until the block above has released it.
    note({{"kind", "environment_held"}});
    return S_OK;
  }
  auto session = std::make_shared<Session>();
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    // The newest session replaces the earlier one, and hooks and rules act on it from here on. The
    // reference is weak, so it does not keep a session alive once its other holders are gone.
    r.session = session;
  }
  if (FAILED(outcome.result)) {
    // The call itself succeeds; the scripted failure arrives through the handler, with a null
    // environment. The task holds the session too, which nothing else here keeps alive after the
    // return.
    session->post([own, session, result = outcome.result] { own->Invoke(result, nullptr); });
    return S_OK;
  }
  auto browser = std::make_shared<BrowserProcess>();
  browser->session = session;
  session->browser = browser;
  if (user_data_folder && *user_data_folder) browser->hold(user_data_folder);
  auto environment = make<Environment>(session, browser);
  int delay = 0;
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    delay = r.environment_delay_ms;
  }
  if (delay > 0) {
    // Posted from another thread once the delay has passed; the completion
    // holds the environment meanwhile.
    std::thread([session, own, environment, delay] {
      // The wait is on a detached thread, so the creating thread returns at once and keeps
      // handling messages. Everything needed is captured by value because this call's locals are
      // long gone when the delay ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      session->post([own, environment] { own->Invoke(S_OK, environment.get()); });
    }).detach();
    return S_OK;
  }
  // Even without a delay the completion goes through the session's queue, so the backend must be
  // ready for the handler to come after this call has returned.
  session->post([own, environment] { own->Invoke(S_OK, environment.get()); });
  return S_OK;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(
        bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
        wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return create_environment(check_running_instance, runtime_type, user_data_folder, options,
                            handler, json::object());
}

#ifdef TEST_RUNTIME_AS_LOADER
// Built as WebView2Loader.dll: the vendor loader's documented entry, which
// here makes the environment itself instead of finding a runtime.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // An empty folder text counts as none, just like a null pointer: the recorded folder is then a
  // JSON null and the runtime type 0.
  const bool fixed = browser_folder && *browser_folder;
  return create_environment(
      true, fixed ? 1 : 0, user_data_folder, options, handler,
      {{"through_loader", true}, {"browser_folder", fixed ? json(utf8(browser_folder)) : json()}});
}
#endif

extern "C" __declspec(dllexport) int webview2_test_reset(const char* config) {
  Runtime& r = runtime();
  // Parsed without exceptions. Text that is not valid JSON, or not an object, leads to the
  // defaults of read_config() rather than to an error, and the hook still returns 0.
  const json parsed = json::parse(config ? config : "{}", nullptr, false);
  // Held to the end, so no call sees a half-reset runtime; read_config() relies on its caller for
  // this lock. The log name, the script_read flag, the count of documents and the current session
  // are left as they are.
  std::lock_guard lock(r.mutex);
  r.record = fresh_record();
  r.failures.clear();
  r.rules.clear();
  r.key.clear();
  // Completions that never came, and browsers that never exited, end here.
  r.held_creations.clear();
  r.pending_controllers.clear();
  // Runs with the mutex held, so let_go() must not call note(), problem() or edit_record(), which
  // would lock it again.
  for (const auto& browser : r.running) browser->let_go();
  r.running.clear();
  read_config(parsed.is_object() ? parsed : json::object());
  return 0;
}

extern "C" __declspec(dllexport) int webview2_test_state(char* buffer, int size) {
  Runtime& r = runtime();
  std::string text;
  {
    std::lock_guard lock(r.mutex);
    // The count of live objects goes into a copy, so the shared record never carries a stale
    // number.
    json copy = r.record;
    copy["live_objects"] = live_objects.load();
    text = copy.dump();
  }
  // The size includes the closing zero: a text of 1200 bytes needs 1201. A buffer that is too
  // small is left untouched, and the caller can ask again with the returned size, checking it anew
  // since the record may have grown.
  const int need = static_cast<int>(text.size()) + 1;
  if (buffer && size >= need) std::copy(text.c_str(), text.c_str() + need, buffer);
  return need;
}

extern "C" __declspec(dllexport) long webview2_test_live_objects() { return live_objects.load(); }

extern "C" __declspec(dllexport) int webview2_test_complete_navigation(int success) {
  // The document is committed, then (as a message of its own) loaded.
  auto navigation = std::make_shared<std::uint64_t>(0);
  // A navigation number of 0 means there was nothing to commit; the hook then gives -1 and the
  // second step is not tried.
  const int committed = hook([success, navigation](Session&, WebView& view) {
    *navigation = view.content_loading(success == 0);
    return *navigation != 0;
  });
  if (committed != 0) return committed;
  // The number is read inside the act, through the shared pointer. On the runtime's own thread the
  // first hook can answer 0 without saying whether its act has run, so reading it out here could
  // give a stale 0.
  return hook([success, navigation](Session&, WebView& view) {
    return view.finish(*navigation, success != 0);
  });
}

extern "C" __declspec(dllexport) long long webview2_test_navigate(const wchar_t* uri,
                                                                  int user_initiated) {
  // Converted before the act is handed over: the caller's pointer need only be valid during this
  // call, while the act may run later. The other hooks copy their texts for the same reason.
  const std::string target = utf8(uri);
  return hook_value([target, user_initiated](Session&, WebView& view) {
    return static_cast<long long>(view.navigate_page(target, user_initiated != 0));
  });
}

// For the number of a navigation that webview2_test_navigate started. A commit the view declines
// gives -1, the same answer as having no view at all.
extern "C" __declspec(dllexport) int webview2_test_commit(long long navigation, int error_page) {
  return hook([navigation, error_page](Session&, WebView& view) {
    return view.commit(static_cast<std::uint64_t>(navigation), error_page != 0);
  });
}

extern "C" __declspec(dllexport) int webview2_test_finish(long long navigation, int success) {
  return hook([navigation, success](Session&, WebView& view) {
    return view.finish(static_cast<std::uint64_t>(navigation), success != 0);
  });
}

extern "C" __declspec(dllexport) long long webview2_test_new_window(const wchar_t* uri,
                                                                    int user_initiated) {
  const std::string target = utf8(uri);
  // Uses hook_value() so that the view's refusal, 0, can be told from -1, where there was no view
  // to ask.
  return hook_value([target, user_initiated](Session&, WebView& view) {
    return view.new_window(target, user_initiated != 0) ? 1LL : 0LL;
  });
}

extern "C" __declspec(dllexport) long long webview2_test_download(const wchar_t* uri) {
  const std::string target = utf8(uri);
  return hook_value(
      [target](Session&, WebView& view) { return view.download(target) ? 1LL : 0LL; });
}

extern "C" __declspec(dllexport) long long webview2_test_drop_file(const wchar_t* path) {
  const std::string file = utf8(path);
  return hook_value([file](Session& session, WebView& view) -> long long {
    // A refused drop has its own answer, -3, and starts no navigation. Without a controller to
    // ask, the drop goes ahead.
    if (session.controller && !session.controller->allows_drop()) {
      note({{"kind", "drop_refused"}, {"file", file}});
      return -3;
    }
    std::string uri = "file:///" + file;
    std::replace(uri.begin(), uri.end(), '\\', '/');
    return static_cast<long long>(view.navigate_page(uri, true));
  });
}

extern "C" __declspec(dllexport) int webview2_test_page_call(const wchar_t* name,
                                                             const wchar_t* args_json, char* id,
                                                             int size) {
  const std::string operation = utf8(name);
  const json args = json::parse(utf8(args_json), nullptr, false);
  // Malformed arguments are refused before the page is touched, with the same -1 as a missing
  // view.
  if (args.is_discarded()) return -1;
  auto made = std::make_shared<std::string>();
  const int status = hook([operation, args, made](Session&, WebView& view) {
    *made = view.page_call(operation, args);
    return !made->empty();
  });
  // The text is read only on status 0; after a timeout the act might still be writing it. It is
  // cut to fit and always closed: with size 5, abcdefgh becomes abcd and a zero.
  if (status == 0 && id && size > 0) {
    const std::size_t n = std::min(made->size(), static_cast<std::size_t>(size - 1));
    std::copy(made->begin(), made->begin() + static_cast<std::ptrdiff_t>(n), id);
    id[n] = '\0';
  }
  return status;
}

extern "C" __declspec(dllexport) int webview2_test_page_fires(const wchar_t* name,
                                                              const wchar_t* args_json, int count) {
  const std::string operation = utf8(name);
  const json args = json::parse(utf8(args_json), nullptr, false);
  // Stricter than webview2_test_page_call, which takes any valid JSON: here the arguments must be
  // an array.
  if (args.is_discarded() || !args.is_array()) return -1;
  return hook([operation, args, count](Session&, WebView& view) {
    return view.page_fires(operation, args, count);
  });
}

extern "C" __declspec(dllexport) int webview2_test_fail_process(int kind) {
  return hook([kind](Session& session, WebView& view) {
    // The exit of the browser process goes through the session's browser object, and gives -1 if
    // that is already gone. Other kinds are reported to the current view alone.
    if (kind == wv::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      auto browser = session.browser.lock();
      if (!browser) return false;
      browser->crash();
    } else {
      view.process_failed(kind);
    }
    return true;
  });
}

extern "C" __declspec(dllexport) int webview2_test_hang_page(int interval_ms) {
  return hook([interval_ms](Session&, WebView& view) {
    view.hang(interval_ms);
    return true;
  });
}

extern "C" __declspec(dllexport) int webview2_test_post_message(const wchar_t* source,
                                                                const wchar_t* message_json) {
  // The source is used exactly as given; the {source} and {key} placeholders are filled only for
  // messages posted by rules.
  const std::string from = utf8(source);
  const json message = json::parse(utf8(message_json), nullptr, false);
  if (message.is_discarded()) return -1;
  return hook(
      [from, message](Session&, WebView& view) { return view.post_message(from, message); });
}

extern "C" __declspec(dllexport) int webview2_test_fail_scripts(const wchar_t* containing,
                                                                const wchar_t* message) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  // Needs no session, so it can be called before any environment exists. The entry stays until
  // webview2_test_reset() clears the list.
  r.failures.push_back({utf8(containing), utf8(message)});
  return 0;
}

extern "C" __declspec(dllexport) int webview2_test_hold_scripts(const wchar_t* containing) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  // Shares the list with webview2_test_fail_scripts: the message is empty and the third field,
  // hold, marks a script that never completes.
  r.failures.push_back({utf8(containing), {}, true});
  return 0;
}

extern "C" __declspec(dllexport) int webview2_test_close_window() {
  return hook([](Session& session, WebView&) {
    note({{"kind", "close_window"}});
    // Without a parent window, or if the message cannot be posted, the hook gives -1, though the
    // event is already on record by then.
    return session.parent && PostMessageW(session.parent, WM_CLOSE, 0, 0);
  });
}
