#pragma once
// The window contract, written once and run against every toolkit backend:
// the WebKitGTK window under Xvfb, the WebView2 window against its test
// runtime under Wine, and the headless fake. A backend takes part by
// providing a WindowDriver: the suite (window_contract.cpp) creates the
// window through it, plays the page and the user through it, and checks what
// the window does through the Window interface itself. Each backend's test
// program compiles window_contract.cpp together with its own driver and
// defines make_driver().
//
// The suite calls the driver's page and user members from a thread of its
// own while Toolkit::start() runs on the test's main thread; the driver must
// not block the UI thread while it waits. Rows the backend cannot show are
// skipped by name with the driver's reason (cannot_show).
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "toolkit/toolkit.hpp"

namespace paneshell::contract {

using toolkit::DocumentId;
using toolkit::json;

// The ways a page tries to leave itself (page_leaves). The first three are
// the user's doing (a click behind them); the page's script alone does the rest.
enum class Way {
  link,                    // the user clicks an <a href>
  new_window_link,         // the user clicks an <a href target="_blank">
  window_open,             // window.open(uri) from the user's click
  location,                // location.href = uri
  form_post,               // a form it posts to uri
  meta_refresh,            // <meta http-equiv="refresh" content="0;url=...">
  history,                 // history.pushState to uri, then history.go(0)
  download,                // an <a href download> it follows
  script_link,             // a script clicks an <a href>, no user's gesture behind it
  script_new_window_link,  // a script clicks an <a href target="_blank">
  timer_window_open,       // window.open(uri) from a timer of the page's own
};

// How a page call settled.
struct PageOutcome {
  bool settled = false;  // false: no settlement within the limit
  bool ok = false;       // resolved (true) or rejected (false)
  json value;            // the result, or the rejection's message
};

class WindowDriver {
 public:
  virtual ~WindowDriver() = default;

  // Why this backend cannot show the row `row` (the suite's test name, as in
  // "NoWayOffThePage/meta_refresh" for a case of a table row); empty when it
  // can.
  virtual std::string cannot_show(const std::string& row) const {
    (void)row;
    return {};
  }

  // A fresh toolkit of this backend; each row makes one toolkit and one window.
  virtual std::unique_ptr<toolkit::Toolkit> make_toolkit() = 0;
  // Settings of a window showing the driver's test page, in a folder of the
  // driver's own, with `api` as the page's operations. The driver may add
  // operations of its own, named "__contract..."; the suite sets
  // open_external itself.
  virtual toolkit::WindowSettings window_settings(toolkit::JsApi api) = 0;
  virtual toolkit::StartSettings start_settings() = 0;

  // The suite's thread, once start() runs: from now on the page behaves as a
  // page does. It loads whenever the window navigates, takes its key and
  // posts it back. A backend whose runtime needs playing (the WebView2 test
  // runtime) plays it until close(); others do nothing.
  virtual void page_runs(toolkit::Window& window) { (void)window; }
  // Closes the window as its close button does; start() then returns.
  virtual void close(toolkit::Window& window) = 0;

  // An address of the window's own page: `file` in the page's folder.
  virtual std::string own_address(toolkit::Window& window, const std::string& file) = 0;
  // An address of another origin that answers with a page.
  virtual std::string foreign_address() = 0;
  // The address of the document the window shows now.
  virtual std::string shown_address(toolkit::Window& window) = 0;

  // The page (the document shown now) calls the host operation `name` through
  // the channel, as page script does, and waits up to `limit` for its promise.
  virtual PageOutcome page_call(toolkit::Window& window, const std::string& name, const json& args,
                                std::chrono::milliseconds limit) = 0;
  // The same, but the page does not wait: it fires `count` calls of `name`
  // in one task, with the arguments [i, args...] for i = 1..count.
  virtual void page_fires(toolkit::Window& window, const std::string& name, const json& args,
                          int count) = 0;
  // A document that is not the window's own page (a frame of another origin
  // inside it, or a page posting with no key or another) tries every way it
  // has to call `name` with `args`.
  virtual void foreign_calls(toolkit::Window& window, const std::string& name,
                             const json& args) = 0;
  // The page reloads itself.
  virtual void page_reload(toolkit::Window& window) = 0;
  // The page tries to leave itself by `way` for `uri`.
  virtual void page_leaves(toolkit::Window& window, Way way, const std::string& uri) = 0;

  // A script that leaves `mark` in the document it runs in.
  virtual std::string mark_script(const std::string& mark) = 0;
  // The marks left so far, by the document they were left in (as
  // current_document() names it in that document's loaded handlers).
  virtual std::map<DocumentId, std::vector<std::string>> marks() = 0;
  // A script whose evaluation never completes (it keeps the page busy, or the
  // runtime holds it).
  virtual std::string endless_script() = 0;
  // A script that throws when evaluated.
  virtual std::string failing_script() = 0;
  // Whether the engine cannot cancel a navigation to about:blank (WebView2
  // ignores the cancel): the empty document then commits, and the window
  // loads its page again.
  virtual bool blank_commits_anyway() const { return false; }
  // Whether closing the window ends its page before the window is gone, so
  // that a script that never completes is released as DocumentGone.
  virtual bool close_ends_the_page() const { return false; }
  // How long the suite waits after the page tried to leave, for a navigation
  // that would take place to show.
  virtual std::chrono::milliseconds settle_time() const { return std::chrono::milliseconds(500); }
  // The web process of the window's page dies, as by SIGKILL.
  virtual void kill_web_process(toolkit::Window& window) = 0;
};

// Defined by each backend's contract test program: a fresh driver per row.
std::unique_ptr<WindowDriver> make_driver();

}  // namespace paneshell::contract
