/*
 * Formats the status texts and keeps one live line on standard error. A background thread wakes
 * about every 100 ms, copies the current callback under the mutex, runs it unlocked, and draws the
 * result only if neither show() nor hide() ran meanwhile. Messages and redraws are written under
 * that same mutex, so they cannot interleave.
 */
#include "status_line.hpp"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <utility>

#include "terminal.hpp"

namespace poolsift_scan {
namespace {

constexpr auto REDRAW = std::chrono::milliseconds(100);  // ten times a second at most
constexpr std::size_t BAR = 20;
constexpr const char* ERASE = "\r\x1b[K";

}  // namespace

std::string clock_text(double seconds) {
  // 81.2 seconds become 82 and print as 1:22; zero, negative and NaN values fail the test and
  // print as 0:00.
  const long long total = seconds > 0 ? static_cast<long long>(std::ceil(seconds)) : 0;
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  }
  return buf;
}

std::string progress_text(const poolsift::Estimate& estimate, std::string_view step) {
  const std::size_t total = estimate.requests_total;
  // Capped at the total, because a larger count would make the unsigned BAR - filled wrap around.
  const std::size_t made = estimate.requests_made < total ? estimate.requests_made : total;
  // Division rounds down, so 1 of 3 fills 20 / 3 = 6 cells and the bar is full only when all
  // requests are made.
  const std::size_t filled = total > 0 ? made * BAR / total : 0;
  std::string out = "[" + std::string(filled, '#') + std::string(BAR - filled, '.') + "] ";
  out += std::to_string(made) + "/" + std::to_string(total) + " requests, ";
  out += clock_text(estimate.seconds_left) + " left  ";
  out += step;
  return out;
}

std::string countdown_text(int round, double seconds) {
  return "next scan (round " + std::to_string(round) + ") in " + clock_text(seconds) +
         ", Ctrl+C stops";
}

std::string fit(std::string_view text, std::size_t columns) {
  if (columns == 0) return std::string(text);
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // The cut falls on the first byte of the character after the last one that fits, so no
    // character is split.
    if (seen++ == columns) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

StatusLine::StatusLine(bool enabled) : enabled_(enabled) {
  if (enabled_) ticker_ = std::thread([this] { run(); });
}

StatusLine::~StatusLine() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the ticker cannot miss the wake-up between testing the flag and
    // going to sleep.
    stopping_ = true;
    erase_locked();
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void StatusLine::line(const std::string& text) {
  std::lock_guard lock(mutex_);
  erase_locked();  // the next redraw puts it back below the message
  std::cerr << text << "\n" << std::flush;
}

void StatusLine::show(Text text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  ++generation_;
}

void StatusLine::hide() {
  std::lock_guard lock(mutex_);
  text_ = nullptr;
  ++generation_;
  erase_locked();
}

void StatusLine::erase_locked() {
  if (shown_) std::cerr << ERASE << std::flush;
  shown_ = false;
  shown_text_.clear();
}

void StatusLine::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, REDRAW, [this] { return stopping_; });
    if (stopping_ || !text_) continue;
    // The text is made without the lock: it may ask the scanner, whose thread
    // writes messages here.
    const Text text = text_;
    const unsigned generation = generation_;
    lock.unlock();
    std::string now = text();
    lock.lock();
    // The text belongs to a callback replaced or hidden while it ran; drawing it would bring back
    // a stale line.
    if (stopping_ || generation != generation_) continue;
    // One column short of the width, so the cursor never wraps to a new line.
    const int columns = stderr_columns();
    now = fit(now, columns > 1 ? static_cast<std::size_t>(columns - 1) : 0);
    if (shown_ && now == shown_text_) continue;
    std::cerr << ERASE << now << std::flush;
    shown_ = true;
    shown_text_ = std::move(now);
  }
}

}  // namespace poolsift_scan
