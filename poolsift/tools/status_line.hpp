#pragma once
// The live status line at the foot of a terminal: a progress bar while a scan
// runs, a countdown between the rounds of a watch. Messages are written above it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <poolsift/scanner.hpp>
#include <string>
#include <string_view>
#include <thread>

namespace poolsift_scan {

// "1:22", "12:05", "1:02:03": whole seconds, rounded up.
std::string clock_text(double seconds);

// "[#######.............] 7/20 requests, 1:22 left  candles of token 3/16: WAVE"
std::string progress_text(const poolsift::Estimate& estimate, std::string_view step);

// "next scan (round 3) in 12:41, Ctrl+C stops"
std::string countdown_text(int round, double seconds);

// `text` cut to at most `columns` characters (code points); 0 leaves it whole.
std::string fit(std::string_view text, std::size_t columns);

class StatusLine {
 public:
  using Text = std::function<std::string()>;

  // Disabled (standard error is no terminal), it shows nothing and writes the
  // messages one per line.
  explicit StatusLine(bool enabled);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool enabled() const { return enabled_; }
  // A message on a line of its own, above the status line. Any thread.
  void line(const std::string& text);
  // From now on the line shows text(), asked anew at each redraw, at most ten
  // times a second, on the line's own thread. Any thread.
  void show(Text text);
  // Erases the line; nothing is shown until the next show(). Any thread.
  void hide();

 private:
  void run();
  void erase_locked();

  const bool enabled_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Text text_;
  unsigned generation_ = 0;  // changes with each show() and hide()
  bool shown_ = false;
  std::string shown_text_;
  std::thread ticker_;
};

}  // namespace poolsift_scan
