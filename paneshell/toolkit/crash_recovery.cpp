/*
 * Decides how soon a page whose web process died is loaded again, and builds the note shown in the
 * meantime. died() gives the answer; the caller carries it out and reports back with reloading()
 * when the load starts and came_back() when the page has loaded. Until reloading() clears
 * reload_due_, each death after a show_note gets the action none.
 */
#include "toolkit/crash_recovery.hpp"

#include <algorithm>

namespace paneshell::toolkit {

CrashRecovery::Step CrashRecovery::died(Clock::time_point now) {
  if (reload_due_) return {};
  const bool quick = last_reload_ && now - *last_reload_ < QUICK_DEATH;
  if (!quick) {
    next_wait_ = FIRST_WAIT;
    return {Step::Action::reload, std::chrono::milliseconds(0)};
  }
  // Deaths that keep coming before came_back() wait 1, 2, 4, 8, 16, 32 and then 60 s, as the min
  // below caps the 64.
  std::chrono::milliseconds wait = back_since_reload_ ? FIRST_WAIT : next_wait_;
  next_wait_ = std::min(wait * 2, LONGEST_WAIT);
  reload_due_ = true;
  return {Step::Action::show_note, wait};
}

void CrashRecovery::reloading(Clock::time_point now) {
  last_reload_ = now;
  back_since_reload_ = false;
  reload_due_ = false;
}

void CrashRecovery::came_back() { back_since_reload_ = true; }

std::string note_page_html(Rgba background) {
  // Light text on a dark background and the other way round.
  const int luminance = (299 * background.r + 587 * background.g + 114 * background.b) / 1000;
  // The weights add up to 1000, so luminance keeps the 0 to 255 channel scale: pure red gives 76
  // and light text, pure green 149 and dark text.
  const char* text = luminance < 128 ? "#d7dee6" : "#1d2530";
  // "The page stopped working and opens again shortly." The Persian line
  // holds two zero-width non-joiners (U+200C).
  return std::string(
             "<!doctype html><html><head><meta charset=\"utf-8\">"
             "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
             "style-src 'unsafe-inline'\"><title></title><style>"
             "html,body{margin:0;height:100%;background:") +
         css_color(background) + ";color:" + text +
         ";font:16px sans-serif}"
         "body{display:flex;flex-direction:column;align-items:center;justify-content:center}"
         "p{margin:.4em}</style></head><body>"
         "<p dir=\"rtl\" lang=\"fa\">"
         "\u0635\u0641\u062d\u0647 \u0627\u0632 \u06a9\u0627\u0631 \u0627\u0641\u062a\u0627\u062f "
         "\u0648 \u0628\u0647\u200c\u0632\u0648\u062f\u06cc \u062f\u0648\u0628\u0627\u0631\u0647 "
         "\u0628\u0627\u0632 \u0645\u06cc\u200c\u0634\u0648\u062f.</p>"
         "<p lang=\"en\">The page stopped working and opens again shortly.</p>"
         "</body></html>";
}

}  // namespace paneshell::toolkit
