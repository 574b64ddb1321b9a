#pragma once
// The shared half of every web-view window: what a window keeps and decides
// whatever its platform. The loaded and closed handlers, whether it is still
// open, the callers blocked in evaluate_js or run_on_ui_thread until the UI
// thread answers them, where the page may go (navigation_rules.hpp), what
// happens when its web process dies (crash_recovery.hpp), and the window's
// counters. Each backend's window holds one and maps its engine's events onto
// it; the UI thread, the loop and the web view stay the backend's own.
//
// Members marked "UI thread" are called by the backend on its UI thread; the
// others may be called from any thread.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/crash_recovery.hpp"
#include "toolkit/navigation_rules.hpp"
#include "toolkit/toolkit.hpp"

namespace paneshell::toolkit {

class WindowCore {
 public:
  using Handlers = std::vector<std::function<void()>>;
  using Clock = CrashRecovery::Clock;
  using Recovery = CrashRecovery::Step;

  // A caller waiting for the UI thread: `id` names it to the UI thread,
  // `done` is what the caller waits on.
  struct Waiting {
    std::uint64_t id;
    std::future<void> done;
  };

  void on_loaded(std::function<void()> handler);
  void on_closed(std::function<void()> handler);
  bool is_open() const;
  // `document` has loaded and holds its call key (CallChannel::Host's
  // document_ready): the loaded handlers to queue on the toolkit's event
  // thread, each wrapped so that current_document() names `document` while
  // it runs. Counts the document and tells the crash recovery that the page
  // is back. None once closed.
  Handlers document_ready(DocumentId document);

  // Registers a caller of run_on_ui_thread; WindowClosed when the window is
  // closed.
  Waiting add_waiter();
  // Registers a caller of evaluate_js (for any document: all of them die
  // with the web process); WindowClosed when the window is closed.
  Waiting add_evaluation();
  // Settles the caller `id`, with `error` or (null) success; nothing when it
  // has been settled or released already.
  void settle(std::uint64_t id, std::exception_ptr error);
  // The script of caller `id` did not run because its document is gone
  // (CallChannel::scoped_script gave none, or the script found another
  // document): DocumentGone, counted in scripts_dropped.
  void settle_gone(std::uint64_t id);
  // The caller `id` no longer waits; its outcome is dropped.
  void forget(std::uint64_t id);
  // UI thread: runs `work` for the caller `id` and settles it with the
  // outcome. The caller is claimed before the work runs: work that closes the
  // window still reports its own outcome rather than WindowClosed. Nothing
  // runs for a caller already released.
  void run_for(std::uint64_t id, const std::function<void()>& work);
  // UI thread: runs `work` in place; WindowClosed when the window is closed.
  void run_here(const std::function<void()>& work) const;
  // The outcome that `done` carries; WindowClosed for a caller dropped unsettled.
  static void take_outcome(std::future<void> done);

  // ---- Where the page may go ----
  // UI thread, before the page is first loaded: the window's own page, and
  // where addresses for the user's browser go (WindowSettings::open_external).
  void set_own_page(OwnPage page, std::function<void(const std::string& uri)> open_external);
  // Whether `uri` is under the window's own page (so its documents get a key).
  bool is_own_page(std::string_view uri) const;
  // UI thread: a navigation, new window or download the engine asks about.
  // True: let the engine go on. False: stop it; the address has gone to
  // open_external first when the rules say so. Counted either way.
  bool permits(const NavigationRequest& request);

  // ---- When the web process dies ----
  // UI thread: the web process of the window's page died. Every caller
  // waiting in evaluate_js is released at once with DocumentGone (its script
  // is lost with the process). The step says what the backend does next:
  // reload: load the page again now and call reloading(); show_note: show
  // note_page_html(), and when `wait` has passed, load the page and call
  // reloading(); none: nothing (a reload is due already, or the window is
  // closed). The backend also tells its CallChannel (document_lost).
  Recovery web_process_died(Clock::time_point now = Clock::now());
  // UI thread: the page is being loaded again after a death.
  void reloading(Clock::time_point now = Clock::now());
  // UI thread: the note page is on show (counted).
  void note_shown();

  WindowCounters counters() const;

  // The window is gone: every waiting caller is released with WindowClosed.
  // The first call gives the closed handlers, for the backend to queue; later
  // calls give none and do nothing.
  std::optional<Handlers> shut();

  static std::exception_ptr closed_error();
  static std::exception_ptr gone_error();

 private:
  struct Waiter {
    std::shared_ptr<std::promise<void>> promise;
    bool evaluation = false;
  };
  Waiting add(bool evaluation);
  std::shared_ptr<std::promise<void>> claim(std::uint64_t id);

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t next_waiter_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;
  Handlers loaded_handlers_;
  Handlers closed_handlers_;
  OwnPage own_page_;
  std::function<void(const std::string&)> open_external_;
  CrashRecovery recovery_;
  WindowCounters counters_;
};

}  // namespace paneshell::toolkit
