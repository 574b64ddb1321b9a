#pragma once
// The platform-neutral half of the call channel between page script and the
// host operations of a window's JsApi. Every web-view backend uses it the same
// way; the backend supplies only what its engine does differently:
//
//   - it injects document_script() into every new top-level document, before
//     the page's own script runs (into frames too, if it must: the script does
//     nothing there);
//   - when a top-level document has been committed (WebKit: load-changed
//     COMMITTED; WebView2: ContentLoading) it calls document_committed(),
//     saying whether the document is the window's own page, and at once
//     evaluates the script it returns in that document's top frame, where
//     document_script() has already run: only that hands the document its key;
//   - it hands each message text that page script posted to receive(), on its
//     UI thread, in the order the messages came;
//   - when settlements_ready() is called (from any thread) it arranges for
//     take_settlements() to run on its UI thread and evaluates the script it
//     returns in the page;
//   - it calls close() when the window is gone.
//
// Each committed document of the window's own page gets a key of its own, and
// a call counts only with the key of the document committed last. A page of
// another origin never gets one, so it cannot call, not even while the window
// is on its way back to the own page. This relies on the engine reporting a
// document's commit to the host before any message that document posts: a
// document that learns a key meant for the one before it (the key script
// raced a quick navigation) is then already known to be another document.
//
// Calls run their operations on toolkit threads through the backend's
// run_task, one at a time and in the order the page made them. Every call that
// carries the key settles its promise: with the operation's result, its error,
// or an error that says why the call could not be read. The channel itself
// starts no thread and needs no GTK, GLib or Windows header.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "toolkit/toolkit.hpp"

namespace paneshell::toolkit {

class CallChannel : public std::enable_shared_from_this<CallChannel> {
 public:
  // At most this many promise settlements go into one script.
  static constexpr std::size_t SETTLES_PER_SCRIPT = 200;

  struct Host {
    // Runs `task` on a toolkit thread, never the UI thread. Tasks may run after
    // close(); they then do nothing.
    std::function<void(std::function<void()> task)> run_task;
    // Settlements wait to be taken. Called from any thread, once until the
    // backend has taken the last batch (see take_settlements).
    std::function<void()> settlements_ready;
  };

  // What take_settlements hands over: the script for the page, and whether more
  // settlements wait. With `more` the backend calls take_settlements again
  // later, after other work of its UI thread, without another
  // settlements_ready.
  struct Batch {
    std::string script;  // empty when there is nothing to evaluate
    bool more = false;
  };

  // Use create(): tasks and callbacks hold the channel weakly.
  static std::shared_ptr<CallChannel> create(JsApi api, Host host);

  CallChannel(const CallChannel&) = delete;
  CallChannel& operator=(const CallChannel&) = delete;

  // The script that gives a top-level document CALL_FUNCTION. `post_target` is
  // a script expression for the object whose postMessage(text) carries one
  // string to the host (WebKit: "window.webkit.messageHandlers.host", WebView2:
  // "window.chrome.webview"); it is evaluated once, when the script runs. Calls
  // made before the document has its key wait in the page for it. The same
  // text for every document and every window.
  static std::string document_script(std::string_view post_target);

  // A new top-level document has been committed; `own` says whether it is the
  // window's own page. Every earlier key stops working. For the own page the
  // result is the script that hands the document its new key, to be evaluated
  // at once in its top frame, before or after document_script() has run there;
  // for any other document it is empty. UI thread.
  std::string document_committed(bool own);

  // One message text as the page posted it (UTF-8). A message without the
  // current document's key is ignored. UI thread.
  void receive(std::string_view message);

  // The settlements waiting, at most SETTLES_PER_SCRIPT, as one script for the
  // page. UI thread.
  Batch take_settlements();

  // The window is gone: no key works any more, queued calls are dropped and
  // nothing more is settled.
  void close();

 private:
  struct Call {
    std::string id;
    const Operation* operation;
    json args;
  };

  CallChannel(JsApi api, Host host);
  void run_calls();
  void settle(std::string_view call_id, bool ok, const json& value);

  const JsApi api_;
  const Host host_;

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::string key_;                  // of the document committed last; empty: none
  std::deque<Call> calls_;           // read, not yet run, in the page's order
  bool running_ = false;             // a run_calls task is queued or running
  std::deque<std::string> settles_;  // settlement lines not yet taken
  bool settle_signalled_ = false;    // settlements_ready was called and not yet answered
};

}  // namespace paneshell::toolkit
