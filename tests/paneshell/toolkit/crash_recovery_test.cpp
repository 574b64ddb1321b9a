// What a window does when its page's web process dies, in virtual time.
#include "toolkit/crash_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using paneshell::toolkit::CrashRecovery;
using namespace std::chrono_literals;
using Action = CrashRecovery::Step::Action;

// One death and what the recovery said; the page reloads when told to and,
// in `back` cases, comes back `up` later.
struct Event {
  std::chrono::milliseconds at;  // of the death, from the start
  // The recovery is told this before the death itself. It decides whether the next wait grows or
  // starts again at 1000.
  bool came_back;                // the page that died had come back since its reload
};

// Replays the deaths against one fresh recovery and writes each answer as text, so that a whole
// case compares as a list. It also plays the window's part: after each reload or note, reloading()
// gets the time of the reload, from which the next death is measured.
std::vector<std::string> run(const std::vector<Event>& events) {
  CrashRecovery recovery;
  // An hour past the clock's zero, so that no death falls on a default time point.
  const auto start = CrashRecovery::Clock::time_point{} + 1h;
  std::vector<std::string> said;
  for (const auto& event : events) {
    if (event.came_back) recovery.came_back();
    const auto now = start + event.at;
    const auto step = recovery.died(now);
    switch (step.action) {
      case Action::reload:
        said.push_back("reload");
        recovery.reloading(now);
        break;
      case Action::show_note:
        said.push_back("note " + std::to_string(step.wait.count()));
        recovery.reloading(now + step.wait);
        // The reload comes when the note's wait ends, not at the death: a death at 500 ms with a
        // wait of 1000 puts it at 1500 ms.
        break;
      case Action::none:
        said.push_back("none");
        break;
    }
  }
  return said;
}

TEST(CrashRecovery, ReloadsAtOnceAndWaitsLongerOnlyForAPageThatCannotComeBack) {
  struct Case {
    const char* what;
    std::vector<Event> deaths;
    std::vector<std::string> said;
  };
  // In the long case each death follows a reload by 1 s at most, so the wait doubles from 1000 to
  // 32000 and then stays at 60000, where doubling would give 64000. In the last case the note at 2
  // s puts the reload at 4 s; the death at 20 s comes 16 s later, so the page reloads at once and
  // the next wait is 1000 again.
  const Case cases[] = {
      {"one death", {{0ms, true}}, {"reload"}},
      {"deaths more than 10 s after each reload",
       {{0ms, true}, {11s, true}, {22s, true}},
       {"reload", "reload", "reload"}},
      {"a page killed every 3 s, back each time",
       {{0ms, true}, {3s, true}, {6s, true}, {9s, true}},
       {"reload", "note 1000", "note 1000", "note 1000"}},
      {"a page dying before it comes back",
       {{0ms, true},
        {500ms, false},
        {2s, false},
        {5s, false},
        {10s, false},
        {19s, false},
        {36s, false},
        {69s, false},
        {130s, false},
        {191s, false},
        {252s, false}},
       {"reload", "note 1000", "note 2000", "note 4000", "note 8000", "note 16000", "note 32000",
        "note 60000", "note 60000", "note 60000", "note 60000"}},
      {"back once, then dying before it comes back again",
       {{0ms, true}, {500ms, false}, {2s, true}, {3500ms, false}},
       {"reload", "note 1000", "note 1000", "note 2000"}},
      {"quiet for 10 s after a reload starts over",
       {{0ms, true}, {500ms, false}, {2s, false}, {20s, false}, {21s, false}},
       {"reload", "note 1000", "note 2000", "reload", "note 1000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.deaths), c.said) << c.what;
}

TEST(CrashRecovery, ADeathWhileAReloadIsDueChangesNothing) {
  CrashRecovery recovery;
  const auto t = CrashRecovery::Clock::time_point{} + 1h;
  EXPECT_EQ(recovery.died(t).action, Action::reload);
  recovery.reloading(t);
  const auto note = recovery.died(t + 1s);
  ASSERT_EQ(note.action, Action::show_note);
  EXPECT_EQ(recovery.died(t + 1500ms).action, Action::none);  // the note's own process
  // Reporting the reload ends the time in which deaths are ignored, so the one 500 ms later gets a
  // note again.
  recovery.reloading(t + 2s);
  EXPECT_EQ(recovery.died(t + 2500ms).action, Action::show_note);
}

TEST(CrashRecovery, TheNoteIsOurOwnInPersianAndEnglishWithNoScript) {
  const std::string html = paneshell::toolkit::note_page_html({0x0a, 0x10, 0x17, 255});
  // Each colour byte needs two hex digits: 0x0a written as a lone a would leave five, which is no
  // valid colour.
  EXPECT_NE(html.find("background:#0a1017"), std::string::npos);
  EXPECT_NE(html.find("The page stopped working"), std::string::npos);
  EXPECT_NE(html.find("\u0645\u06cc\u200c\u0634\u0648\u062f"), std::string::npos);  // with U+200C
  EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

}  // namespace
