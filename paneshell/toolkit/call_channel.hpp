#pragma once
// The platform-neutral half of the call channel between page script and the
// host operations of a window's JsApi, and the keeper of the window's
// documents. Every web-view backend uses it the same way; the backend supplies
// only what its engine does differently:
//
//   - it injects document_script() into every new top-level document, before
//     the page's own script runs (into frames too, if it must: the script does
//     nothing there);
//   - when a top-level document has been committed (WebKit: load-changed
//     COMMITTED; WebView2: ContentLoading) it calls document_committed(),
//     saying whether the document is the window's own page
//     (WindowCore::is_own_page), and at once evaluates the script it returns
//     in that document's top frame, where document_script() has already run:
//     only that hands the document its key;
//   - when that document has finished loading (WebKit: load-changed FINISHED;
//     WebView2: NavigationCompleted with success) it calls document_finished();
//   - it hands each message text that page script posted to receive(), on its
//     UI thread, in the order the messages came;
//   - when Host::document_ready(document) is called (UI thread, from
//     receive() or document_finished()) it queues the window's loaded handlers
//     for that document (WindowCore::document_ready) on its event thread;
//   - it evaluates a script meant for one document only as scoped_script()
//     gives it, and takes a completion value of GONE as "not run";
//   - when settlements_ready() is called (from any thread) it arranges for
//     take_settlements() to run on its UI thread and evaluates the script it
//     returns in the page;
//   - it calls document_lost() when the page's web process has died, and
//     close() when the window is gone.
//
// Each committed document of the window's own page gets a DocumentId, a key
// and a token of its own. A call counts only with the key of the document
// committed last, and runs with that document as current_document(). A page
// of another origin never gets a key, so it cannot call, not even while the
// window is on its way back to the own page. This relies on the engine
// reporting a document's commit to the host before any message that document
// posts: a document that learns a key meant for the one before it (the key
// script raced a quick navigation) is then already known to be another
// document.
//
// A document that takes its key posts the key back alone. That confirms the
// key reached the document it was meant for (a document that got the key of
// the one before it says so only after its own commit, when that key no
// longer counts), so the document's loaded event waits for it, and every
// script the host evaluates for the document afterwards checks the token that
// came with the key: a script that reaches another document (evaluated as the
// next one commits) finds another token, or none, and does nothing.
//
// Calls run their operations on toolkit threads through the backend's
// run_task, one at a time and in the order the page made them. Every call that
// carries the key settles its promise while its document is current: with the
// operation's result, its error, or an error that says why the call could not
// be read. The channel itself starts no thread and needs no GTK, GLib or
// Windows header.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/toolkit.hpp"

namespace paneshell::toolkit {

class CallChannel : public std::enable_shared_from_this<CallChannel> {
 public:
  // At most this many promise settlements go into one script.
  static constexpr std::size_t SETTLES_PER_SCRIPT = 200;
  // The completion value of a scoped script that found another document.
  static constexpr std::string_view GONE = "__host_document_gone";

  struct Host {
    // Runs `task` on a toolkit thread, never the UI thread. Tasks may run after
    // close(); they then do nothing.
    std::function<void(std::function<void()> task)> run_task;
    // Settlements wait to be taken. Called from any thread, once until the
    // backend has taken the last batch (see take_settlements).
    std::function<void()> settlements_ready;
    // UI thread: `document`, the one committed last, has finished loading and
    // holds its key; once per document. May be null (no loaded events).
    std::function<void(DocumentId document)> document_ready;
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
  // window's own page. Every earlier key stops working, and settlements for
  // earlier documents are dropped. For the own page the result is the script
  // that hands the document its new key and token, to be evaluated at once in
  // its top frame, before or after document_script() has run there; for any
  // other document it is empty. UI thread.
  std::string document_committed(bool own);

  // The document committed last has finished loading. UI thread.
  void document_finished();

  // The page's web process has died: its document is gone, no key works, and
  // settlements waiting for it are dropped. Calls already received still run.
  // UI thread.
  void document_lost();

  // The window's own document committed last, while it is current; 0 (never
  // a DocumentId) when the window shows no document of its own page. Any
  // thread.
  DocumentId document() const;

  // The key and token that the script document_committed() returned last
  // hands to the window's own document, while that document is current; none
  // otherwise. For a backend that plays the page itself instead of running
  // the script (a test double). Any thread.
  struct Handover {
    std::string key;
    std::string token;
  };
  std::optional<Handover> handover() const;

  // `script` as it is to be evaluated for `document`: unchanged for
  // ANY_DOCUMENT; otherwise wrapped so that it runs only where the document's
  // token is, its completion value then undefined, and elsewhere only
  // completes with the value GONE. None when `document` is not the current
  // document: the script is not to be evaluated at all. Any thread.
  std::optional<std::string> scoped_script(DocumentId document, std::string_view script) const;
  // The expression that is true only in `document`, for a backend that must
  // wrap scripts its own way; none when `document` is not current.
  // `document` is not ANY_DOCUMENT. Any thread.
  std::optional<std::string> document_condition(DocumentId document) const;

  // One message text as the page posted it (UTF-8). A message without the
  // current document's key is ignored; the key alone confirms it. UI thread.
  void receive(std::string_view message);

  // The settlements waiting, at most SETTLES_PER_SCRIPT, as one script for the
  // current document (scoped to it). UI thread.
  Batch take_settlements();

  // The window is gone: no key works any more, queued calls are dropped and
  // nothing more is settled.
  void close();

 private:
  struct Call {
    std::string id;
    const Operation* operation;
    json args;
    DocumentId document;
  };

  CallChannel(JsApi api, Host host);
  void run_calls();
  void settle(DocumentId document, std::string_view call_id, bool ok, const json& value);
  // With mutex_ held: the document to report as ready, or 0.
  DocumentId ready_locked();
  std::optional<std::string> condition_locked(DocumentId document) const;

  const JsApi api_;
  const Host host_;

  mutable std::mutex mutex_;
  bool closed_ = false;
  DocumentId documents_ = 0;         // top-level documents committed so far
  DocumentId document_ = 0;          // the current own document; 0: none
  std::string key_;                  // of the document committed last; empty: none
  std::string token_;                // what scripts for document_ check
  bool confirmed_ = false;           // document_ posted its key back
  bool finished_ = false;            // document_ finished loading
  bool ready_ = false;               // document_ready was called for document_
  std::deque<Call> calls_;           // read, not yet run, in the page's order
  bool running_ = false;             // a run_calls task is queued or running
  std::deque<std::string> settles_;  // settlement lines not yet taken
  bool settle_signalled_ = false;    // settlements_ready was called and not yet answered
};

}  // namespace paneshell::toolkit
