#pragma once
// The hooks of the test runtime (EmbeddedBrowserWebView.dll built by the test
// build): exported functions that a test process reaches through
// GetModuleHandle/GetProcAddress once the backend has loaded the runtime, and
// a small client that finds them.
//
// Every hook that acts does so on the runtime's own thread (the one that
// created the environment), as the real runtime raises its events, and returns
// once the backend's event handlers have returned; called on that thread
// itself it only queues the act. A hook returns 0 when it acted, -1 when there
// is nothing to act on (no web view yet, or it is closed), -2 when the runtime's
// thread did not take the act within 20 seconds.
//
// Programs started by a test (paneshell.exe) are driven by a script instead: a
// JSON file named by PANESHELL_TEST_RUNTIME_SCRIPT,
//   {"log": "<file>", "config": {...}, "fail": [{"contains": "...", "message": "..."}],
//    "rules": [{"on": "navigate" | "script" | "inject", "contains": "...", "times": N,
//               "do": [{"complete": true}, {"post": {"source": "...", "string": "..."}},
//                      {"post": {"source": "...", "json": ...}}, {"close": true}]}]}
// A rule fires after a call of its kind whose text contains `contains`, at most
// `times` times (default: always); its acts run in order on the runtime's
// thread, each as its own posted message ("complete" commits and then loads
// the document, as the hook below does). In texts of acts, {source} is the web
// view's current document and {key} the call key the page's script holds: the
// quoted run of 32 hex digits in the latest script calling __host_key(...).
// The runtime writes its record (the state below) to `log` after every change.
//
// Built as WebView2Loader.dll (TEST_RUNTIME_AS_LOADER), it also exports the
// vendor loader's CreateCoreWebView2EnvironmentWithOptions, which makes the
// environment itself; such environments are recorded with through_loader.
//
// The record (webview2_test_state) is a JSON object:
//   environments: [{user_data_folder, runtime_type, check_running_instance,
//                   apartment, thread, options, through_loader, browser_folder}]
//   controllers:  [{parent, private_mode, visible, focus, bounds: [[l,t,r,b]...],
//                   background: [a,r,g,b], closed}], one per controller made
//   settings:     {name: value} of the (one) web view's settings, starting
//                 from the runtime's defaults
//   documents:    [{id, uri, navigation, error_page}], every top document shown,
//                 the initial about:blank of each web view first
//   marks:        {"<document id>": [mark, ...]}: what scripts calling
//                 __contract_mark('<mark>') left where they ran
//   pages:        {"<document id>": {document, uri, key, token, calls: [{id, name,
//                 settled, ok, value, sends, sent_with}]}}: the channel's page script
//                 as the runtime plays it in each document it runs in (see
//                 channel_page_player.hpp)
//   events:       in order, {kind, ...}: navigate, reload, page_navigates,
//                 navigation_starting, navigation_cancelled,
//                 navigation_cancel_ignored, content_loading
//                 {navigation, document}, navigation_completed {navigation},
//                 inject, script {document: where it ran, null while it waits},
//                 message, close_window, virtual_host, controller_closed,
//                 after_close, new_window_handled, popup_opened,
//                 download_cancelled, download_started, drop_refused,
//                 process_failed, page_hangs, browser_crashed; the start-up:
//                 environment_held (a creation that never completes),
//                 create_controller {result}, controller_aborted; the browser
//                 process: watch_browser_exit, browser_exiting,
//                 folder_released, browser_process_exited
//   problems:     calls the real runtime would refuse or that break its rules (a call from
//                 another thread, a thread outside a single-threaded apartment, a handler that
//                 does not answer IUnknown or its own IID, an unknown token, a BOOL that is
//                 neither TRUE nor FALSE, an interface switched off being used)
//   live_objects: COM objects of the runtime not yet released
#include <windows.h>

#include <stdexcept>
#include <string>

extern "C" {
// Clears the record, the script outcomes and the rules, lets go of creations
// that never completed and of browser processes that never exited; `config`
// is JSON:
//   "environment10", "webview21", "settings3": bool (default true: the runtime
//       offers ICoreWebView2Environment10, ICoreWebView2_21, ICoreWebView2Settings3);
//   "environment_results", "controller_results": what the next creations of
//       an environment or a controller complete with, in order (an HRESULT as
//       a number or "0x..." text, or "hang": never), S_OK after them. A
//       controller that is on its way when its parent window is destroyed
//       completes with E_ABORT inside DestroyWindow. An environment that
//       refused one web view with ERROR_INVALID_STATE refuses every later one;
//   "environment_delay_ms": how long a new environment takes to come;
//   "auto_load": a navigation that no handler cancelled commits and
//       completes by itself (default false: the test does it);
//   "first_line_calls": [{"name", "args"}], what the page's script calls at
//       its first line in every document it runs in; "reloads_at_start": how
//       many of those documents then reload themselves at once;
//   "controller4": the runtime offers ICoreWebView2Controller4 (default true);
//   "navigate_to_string_result": what NavigateToString returns (an HRESULT as
//       in "controller_results"; default S_OK: the document loads);
//   "browser_exit_ms": how long an environment's browser process runs on
//       once its last web view has closed (or the environment went without
//       one), holding a file of the user data folder open; then it lets the
//       file go and raises BrowserProcessExited. -1: it never exits.
typedef int (*webview2_test_reset_fn)(const char* config);
// Copies the record as UTF-8 JSON into `buffer`; returns the size it needs,
// terminating zero included (nothing is copied when `size` is smaller).
typedef int (*webview2_test_state_fn)(char* buffer, int size);
typedef long (*webview2_test_live_objects_fn)();
// Commits the document of the navigation on its way, or else of a reload of
// the current address (NavigationStarting first) (ContentLoading, an error
// page when `success` is 0), then raises NavigationCompleted: a load or a reload.
typedef int (*webview2_test_complete_navigation_fn)(int success);
// The page (the user, when `user_initiated`) starts a navigation of the top
// document: NavigationStarting is raised at once; a navigation still on its
// way is overtaken (its NavigationCompleted fails). Its id, 0 when a handler
// cancelled it. As the real runtime does, a cancel of a navigation to
// about:blank is ignored (recorded as navigation_cancel_ignored): the empty
// document commits.
typedef long long (*webview2_test_navigate_fn)(const wchar_t* uri, int user_initiated);
// The navigation `navigation` commits its document (ContentLoading), or
// completes (NavigationCompleted). -1 when it is not the one on its way (commit).
typedef int (*webview2_test_commit_fn)(long long navigation, int error_page);
typedef int (*webview2_test_finish_fn)(long long navigation, int success);
// The page asks for a new window (NewWindowRequested): 1 when a handler took
// it, 0 when the runtime opened a window of its own (recorded as popup_opened).
typedef long long (*webview2_test_new_window_fn)(const wchar_t* uri, int user_initiated);
// A download starts (DownloadStarting): 1 when a handler cancelled it.
typedef long long (*webview2_test_download_fn)(const wchar_t* path_or_uri);
// A file is dropped on the view: -3 when the controller refuses external
// drops, else the navigation to the file it starts (as webview2_test_navigate).
typedef long long (*webview2_test_drop_file_fn)(const wchar_t* path);
// The current document's script calls the host operation `name` with the
// arguments `args_json` (a JSON array), as page script calls __host_call: the
// call goes out with the document's key, or waits for one. -1 when no channel
// script runs in the document. The call's id is copied into `id` (`size`
// bytes with the terminating zero; may be null).
typedef int (*webview2_test_page_call_fn)(const wchar_t* name, const wchar_t* args_json, char* id,
                                          int size);
// The same for `count` calls in one go, with the arguments [i, args...] for
// i = 1..count.
typedef int (*webview2_test_page_fires_fn)(const wchar_t* name, const wchar_t* args_json,
                                           int count);
// A process of the runtime fails (ProcessFailed with that kind). 1, the render
// process: the document is gone, scripts on their way and scripts evaluated
// until a navigation commits never complete. 0, the browser process: every web
// view of it gets the event and is closed, the environment refuses new ones
// (ERROR_INVALID_STATE), and the process exits (BrowserProcessExited, failed).
typedef int (*webview2_test_fail_process_fn)(int kind);
// The page's renderer stops answering, as in an endless loop: scripts
// evaluated from now on never complete, and ProcessFailed
// (RENDER_PROCESS_UNRESPONSIVE) comes every `interval_ms` until a navigation
// commits a new document (which gets a renderer that answers) or the render
// process exits. A web view closed from inside a ProcessFailed handler is a
// problem.
typedef int (*webview2_test_hang_page_fn)(int interval_ms);
// Raises WebMessageReceived as a document at `source` posting `message_json`
// (the message as JSON: a text message is a JSON string).
typedef int (*webview2_test_post_message_fn)(const wchar_t* source, const wchar_t* message_json);
// Scripts containing `containing` throw an Error with `message` from now on.
typedef int (*webview2_test_fail_scripts_fn)(const wchar_t* containing, const wchar_t* message);
// Scripts containing `containing` never complete (their completion handlers
// are let go when the controller closes).
typedef int (*webview2_test_hold_scripts_fn)(const wchar_t* containing);
// Posts WM_CLOSE to the web view's parent window, as the user's close button does.
typedef int (*webview2_test_close_window_fn)();
}

// The hooks of a loaded test runtime.
struct TestRuntimeHooks {
  webview2_test_reset_fn reset = nullptr;
  webview2_test_state_fn state = nullptr;
  webview2_test_live_objects_fn live_objects = nullptr;
  webview2_test_complete_navigation_fn complete_navigation = nullptr;
  webview2_test_navigate_fn navigate = nullptr;
  webview2_test_commit_fn commit = nullptr;
  webview2_test_finish_fn finish = nullptr;
  webview2_test_new_window_fn new_window = nullptr;
  webview2_test_download_fn download = nullptr;
  webview2_test_drop_file_fn drop_file = nullptr;
  webview2_test_page_call_fn page_call = nullptr;
  webview2_test_page_fires_fn page_fires = nullptr;
  webview2_test_fail_process_fn fail_process = nullptr;
  webview2_test_hang_page_fn hang_page = nullptr;
  webview2_test_post_message_fn post_message = nullptr;
  webview2_test_fail_scripts_fn fail_scripts = nullptr;
  webview2_test_hold_scripts_fn hold_scripts = nullptr;
  webview2_test_close_window_fn close_window = nullptr;

  explicit TestRuntimeHooks(HMODULE module) {
    if (!module) throw std::runtime_error("the test runtime is not loaded");
    find(module, reset, "webview2_test_reset");
    find(module, state, "webview2_test_state");
    find(module, live_objects, "webview2_test_live_objects");
    find(module, complete_navigation, "webview2_test_complete_navigation");
    find(module, navigate, "webview2_test_navigate");
    find(module, commit, "webview2_test_commit");
    find(module, finish, "webview2_test_finish");
    find(module, new_window, "webview2_test_new_window");
    find(module, download, "webview2_test_download");
    find(module, drop_file, "webview2_test_drop_file");
    find(module, page_call, "webview2_test_page_call");
    find(module, page_fires, "webview2_test_page_fires");
    find(module, fail_process, "webview2_test_fail_process");
    find(module, hang_page, "webview2_test_hang_page");
    find(module, post_message, "webview2_test_post_message");
    find(module, fail_scripts, "webview2_test_fail_scripts");
    find(module, hold_scripts, "webview2_test_hold_scripts");
    find(module, close_window, "webview2_test_close_window");
  }

  std::string record() const {
    // The record may grow between the two calls.
    std::string text;
    for (;;) {
      const int need = state(text.empty() ? nullptr : text.data(), static_cast<int>(text.size()));
      if (need <= static_cast<int>(text.size())) break;
      text.assign(static_cast<std::size_t>(need), '\0');
    }
    text.resize(text.find('\0'));
    return text;
  }

 private:
  template <typename F>
  static void find(HMODULE module, F& function, const char* name) {
    function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (!function) throw std::runtime_error(std::string("the test runtime has no ") + name);
  }
};
