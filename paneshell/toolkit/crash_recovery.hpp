#pragma once
// What a window does when the web process of its page dies: it loads the page
// again, at once the first time. A page that dies again soon after a reload
// must not make a busy loop, so it waits first, with a note of our own on
// show (note_page_html), which has no call channel and fires no loaded event.
//
//   - A death more than QUICK_DEATH after the last reload (or with no reload
//     before it) reloads at once.
//   - A death within QUICK_DEATH of a reload waits: FIRST_WAIT when the
//     reloaded page had come back (its loaded event ran) before it died;
//     while the page keeps dying before it comes back, each wait is twice the
//     one before (1 s, 2 s, 4 s, ...), at most LONGEST_WAIT.
//   - A death while a reload is already due changes nothing.
//
// So a page killed once is back at once, and killed again soon after it came
// back, it is back after FIRST_WAIT and a load; only a page that cannot come
// back at all is held off for longer and longer.
//
// A web process that has not responded for UNRESPONSIVE_LIMIT counts as dead
// as well: its page is loaded again the same way, and the callers waiting for
// its scripts are released.
//
// Not thread-safe; WindowCore holds one per window and serialises it.
#include <chrono>
#include <optional>
#include <string>

#include "toolkit/color.hpp"

namespace paneshell::toolkit {

class CrashRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds QUICK_DEATH{10000};
  static constexpr std::chrono::milliseconds FIRST_WAIT{1000};
  static constexpr std::chrono::milliseconds LONGEST_WAIT{60000};
  // How long a web process may go without responding (a page in an endless
  // loop) before it is treated as dead.
  static constexpr std::chrono::milliseconds UNRESPONSIVE_LIMIT{30000};

  struct Step {
    enum class Action {
      none,       // a reload is due already; nothing new to do
      reload,     // load the page again now
      show_note,  // show the note page, and load the page again after `wait`
    };
    Action action = Action::none;
    std::chrono::milliseconds wait{0};
  };

  // The page's web process died at `now`.
  Step died(Clock::time_point now);
  // The page is being loaded again at `now` (at once, or when a wait is over).
  void reloading(Clock::time_point now);
  // The reloaded page has come back: it loaded and holds its call key.
  void came_back();

 private:
  std::optional<Clock::time_point> last_reload_;
  bool back_since_reload_ = false;
  bool reload_due_ = false;
  std::chrono::milliseconds next_wait_ = FIRST_WAIT;
};

// The note shown while a reload waits, in Persian and English, on the
// window's background colour. No script, nothing loaded from anywhere.
std::string note_page_html(Rgba background);

}  // namespace paneshell::toolkit
