// Scanner construction and get: the scanner's one road to the network, with the
// spacing of GeckoTerminal requests and the retries of busy replies.
#include "poolsift/scanner.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ascii.hpp"
#include "language/tr.hpp"
#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"
#include "query.hpp"
#include "reason_phrase.hpp"
#include "scanner_activity.hpp"

namespace poolsift {
namespace {

constexpr int ATTEMPTS = 3;
constexpr double TIMEOUT = 20.0;     // seconds, per attempt
constexpr double GT_SPACING = 6.2;   // seconds between GeckoTerminal requests
constexpr int BASE_WAIT = 15;        // seconds x (attempt + 1) after a busy reply
constexpr int MAX_RETRY_AFTER = 45;  // upper bound applied to "Retry-After"
constexpr const char* USER_AGENT = "BSC-Swiftmere/7.6";
constexpr const char* ACCEPT = "application/json";
constexpr std::string_view BUSY_HEAD = "سرویس داده مشغول است؛ تلاش مجدد پس از ";
constexpr std::string_view BUSY_TAIL = " ثانیه";

bool busy(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return detail::ascii_lower(x) == detail::ascii_lower(y);
         });
}

// The first "Retry-After" header as whole seconds clamped to at most 45, or
// nothing when it is absent or not a whole decimal integer (an HTTP date, a
// fraction, empty text). Digits of any length are accepted; a negative value
// comes back as is, below every base wait.
std::optional<int> retry_after(const Headers& headers) {
  const auto found = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
    return same_name(header.first, "Retry-After");
  });
  if (found == headers.end()) return std::nullopt;
  std::string_view text = found->second;
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(SPACE) - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  if (text.size() > 2) return negative ? -MAX_RETRY_AFTER : MAX_RETRY_AFTER;  // |h| >= 100
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return std::min(MAX_RETRY_AFTER, negative ? -value : value);
}

}  // namespace

Scanner::Scanner(Progress progress) : Scanner(std::move(progress), ScannerOptions{}) {}

Scanner::Scanner(Progress progress, ScannerOptions options)
    : progress(progress ? std::move(progress) : Progress([](const std::string&) {})),
      last_gt(0.0),
      transport_(options.transport ? std::move(options.transport) : default_transport()),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      on_step_(std::move(options.on_step)),
      activity_(std::make_shared<Activity>()) {}

void Scanner::cancel() {
  std::lock_guard lock(activity_->mutex);
  if (activity_->depth > 0) activity_->cancel.set();
}

void Scanner::checkpoint() const {
  if (activity_->cancel.is_set()) throw CancelledError("cancelled");
}

void Scanner::notify(const std::string& msg) {
  checkpoint();
  if (progress) progress(msg);
  checkpoint();
}

void Scanner::notify(const Step& step) {
  checkpoint();
  if (on_step_) {
    Step shown = step;
    shown.estimate = estimate();
    on_step_(shown);
  }
  checkpoint();
}

void Scanner::pause(double seconds) {
  checkpoint();
  clock_->interruptible_sleep(seconds, activity_->cancel);
  checkpoint();
}

Estimate Scanner::estimate() const {
  const double now = clock_->monotonic();
  std::lock_guard lock(activity_->mutex);
  const Activity::Pace& pace = activity_->pace;
  Estimate estimate{pace.made, pace.total, 0.0};
  // The requests still to go out, the one a busy wait holds back included, go
  // one per spacing from the first moment the next one may.
  const std::size_t slots = (pace.total > pace.made ? pace.total - pace.made : 0) + pace.resend;
  if (slots == 0) {
    estimate.seconds_left = std::max(0.0, pace.wait_until - now);
  } else {
    const double first = std::max({now, pace.next_slot, pace.wait_until});
    estimate.seconds_left = (first - now) + static_cast<double>(slots - 1) * GT_SPACING;
  }
  return estimate;
}

void Scanner::expect_requests(std::size_t total) {
  std::lock_guard lock(activity_->mutex);
  activity_->pace.total = total;
}

void Scanner::gt_request_sent(bool retry) {
  std::lock_guard lock(activity_->mutex);
  Activity::Pace& pace = activity_->pace;
  pace.next_slot = last_gt + GT_SPACING;
  if (!retry) ++pace.made;
  pace.resend = false;
}

void Scanner::busy_wait_announced(double seconds, bool resend) {
  const double now = clock_->monotonic();
  std::lock_guard lock(activity_->mutex);
  activity_->pace.wait_until = now + seconds;
  activity_->pace.resend = resend;
}

Value Scanner::get(const std::string& url, const Record& params) {
  const Operation running(*activity_);
  const std::string target = params.empty() ? url : url + "?" + detail::form_encode(params);
  // One request, sent unchanged by every attempt.
  const HttpRequest request{
      target, {{"User-Agent", USER_AGENT}, {"Accept", ACCEPT}}, TIMEOUT, &activity_->cancel};
  const bool spaced = target.compare(0, GT.size(), GT) == 0;

  for (int attempt = 0;; ++attempt) {
    if (spaced) {
      const double due = GT_SPACING - (clock_->monotonic() - last_gt);
      pause(std::max(0.0, due));
      last_gt = clock_->monotonic();
      gt_request_sent(attempt > 0);
    }

    checkpoint();
    HttpReply reply;
    try {
      reply = transport_->send(request);
    } catch (const Error&) {
      // An attempt that a cancel cut short ends as a cancel, whatever broke in it.
      checkpoint();
      throw;
    }
    checkpoint();
    if (reply.status >= 200 && reply.status <= 299) return parse_json(reply.body);

    if (!busy(reply.status) || attempt == ATTEMPTS - 1) {
      std::string message = "HTTP Error " + std::to_string(reply.status) + ": ";
      message += detail::reason_phrase(reply.status);
      throw HTTPError(reply.status, std::move(reply.headers), message);
    }

    int wait = BASE_WAIT * (attempt + 1);
    if (const std::optional<int> hinted = retry_after(reply.headers))
      wait = std::max(wait, *hinted);
    std::string text(BUSY_HEAD);
    text += std::to_string(wait);
    text += BUSY_TAIL;
    const std::string msg = language::tr(text);
    busy_wait_announced(wait, spaced);
    notify(msg);
    pause(wait);
  }
}

}  // namespace poolsift
