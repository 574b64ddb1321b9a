#pragma once
// The platform-neutral half of the call channel between page script and the
// host operations of a window's JsApi. Every web-view backend uses it the same
// way; the backend supplies only what its engine does differently:
//
//   - it injects document_script() into every new top-level document, before
//     the page's own script runs;
//   - it hands each message text that the page posted to receive(), on its UI
//     thread, after its own check of where the message came from;
//   - when settlements_ready() is called (from any thread) it arranges for
//     take_settlements() to run on its UI thread and evaluates the script it
//     returns in the page;
//   - it calls close() when the window is gone.
//
// Operations run on toolkit threads through the backend's run_task; the
// channel itself starts no thread. No GTK, GLib or Windows header is needed.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "toolkit/toolkit.hpp"

namespace toolkit {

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
  // "window.chrome.webview"); it is evaluated once, when the script runs. The
  // script does nothing in a frame that is not the top one, so a backend that
  // injects into every frame may do so.
  std::string document_script(std::string_view post_target) const;

  // One message text as the page posted it (UTF-8). A message without the
  // channel's key is ignored; any other is answered: its operation runs on a
  // toolkit thread and settles the page's promise, or the promise is rejected.
  // UI thread.
  void receive(std::string_view message);

  // The settlements waiting, at most SETTLES_PER_SCRIPT, as one script for the
  // page. UI thread.
  Batch take_settlements();

  // The window is gone: queued calls are dropped and nothing more is settled.
  void close();

 private:
  CallChannel(JsApi api, Host host);
  void settle(const json& call_id, bool ok, const json& value);
  bool closed() const;

  const JsApi api_;
  const Host host_;
  const std::string key_;  // carried by every call of the document script

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::deque<std::string> settles_;  // settlement lines not yet taken
  bool settle_signalled_ = false;    // settlements_ready was called and not yet answered
};

}  // namespace toolkit
