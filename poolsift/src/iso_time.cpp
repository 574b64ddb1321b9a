#include "iso_time.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "poolsift/errors.hpp"

// The accepted forms and their quirks follow the date-time reader of the
// language the scanner's replies were first handled in, so that a creation time
// is read the same way there and here: any single ASCII character between date
// and time, two-digit components with or without colons, three to six fraction
// digits (more are dropped), and offsets that may carry seconds and a fraction.

namespace poolsift::detail {
namespace {

class Text {
 public:
  explicit Text(std::string_view s) : s_(s) {}
  // The character at i, or NUL past the end: the reader stops at a NUL either way.
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  std::size_t size() const { return s_.size(); }

  // n ASCII digits at pos into out; false when one of them is not a digit.
  bool digits(std::size_t& pos, int n, int& out) const {
    out = 0;
    for (int k = 0; k < n; ++k) {
      char c = at(pos);
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      ++pos;
    }
    return true;
  }

 private:
  std::string_view s_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void invalid(std::string_view text) {
  throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
}

bool is_leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in_month(int y, int m) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

std::int64_t days_from_civil(int y, int m, int d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}}
      .time_since_epoch()
      .count();
}

// Where the date ends; the date forms differ in length and are told apart by
// the characters at positions 4, 5 and 8. -1 when no form fits.
std::ptrdiff_t find_separator(const Text& t) {
  const auto len = static_cast<std::ptrdiff_t>(t.size());
  if (len == 7) return 7;
  if (t.at(4) == '-') {
    if (t.at(5) != 'W') return 10;  // YYYY-MM-DD
    if (len < 8) return -1;
    if (len > 8 && t.at(8) == '-') {  // YYYY-Www-D or YYYY-Www then a separator
      if (len == 9) return -1;
      if (len > 10 && is_digit(t.at(10))) return 8;
      return 10;
    }
    return 8;  // YYYY-Www
  }
  if (t.at(4) == 'W') {  // YYYYWww or YYYYWwwD
    std::ptrdiff_t idx = 7;
    while (idx < len && is_digit(t.at(static_cast<std::size_t>(idx)))) ++idx;
    if (idx < 9) return idx;
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;  // YYYYMMDD
}

struct Date {
  int year = 0, month = 0, day = 0;
};

// Monday of ISO week 1 as days since the epoch.
std::int64_t iso_week1_monday(int y) {
  std::int64_t jan1 = days_from_civil(y, 1, 1);
  int weekday =
      static_cast<int>(((jan1 % 7) + 7 + 3) % 7);  // Monday = 0; 1970-01-01 was a Thursday
  std::int64_t monday = jan1 - weekday;
  if (weekday > 3) monday += 7;  // Jan 1 on Friday..Sunday belongs to the previous year's last week
  return monday;
}

bool iso_week_date(int y, int week, int weekday, Date& out) {
  if (y < 1 || y > 9999) return false;
  if (week <= 0 || week >= 53) {
    bool ok = false;
    if (week == 53) {
      std::int64_t jan1 = days_from_civil(y, 1, 1);
      int first = static_cast<int>(((jan1 % 7) + 7 + 3) % 7);
      ok = first == 3 || (first == 2 && is_leap(y));
    }
    if (!ok) return false;
  }
  if (weekday <= 0 || weekday >= 8) return false;
  std::int64_t days = iso_week1_monday(y) + (week - 1) * 7 + weekday - 1;
  using namespace std::chrono;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  return true;
}

bool parse_date(const Text& t, std::size_t len, Date& out) {
  std::size_t p = 0;
  if (!t.digits(p, 4, out.year)) return false;
  const bool uses_separator = t.at(p) == '-';
  if (uses_separator) ++p;
  if (t.at(p) == 'W') {
    ++p;
    int week = 0, weekday = 1;
    if (!t.digits(p, 2, week)) return false;
    if (p < len) {
      if (uses_separator && t.at(p++) != '-') return false;
      if (!t.digits(p, 1, weekday)) return false;
    }
    return iso_week_date(out.year, week, weekday, out);
  }
  if (!t.digits(p, 2, out.month)) return false;
  if (uses_separator && t.at(p++) != '-') return false;
  return t.digits(p, 2, out.day);
}

struct Clock4 {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
};

// HH[:?MM[:?SS[{.,}f+]]] between begin and end. Returns <0 on a malformed
// component, 1 when characters follow at the end position, 0 otherwise.
int parse_hms(const Text& t, std::size_t begin, std::size_t end, Clock4& out) {
  out = {};
  int* vals[3] = {&out.hour, &out.minute, &out.second};
  std::size_t p = begin;
  bool has_separator = true;
  for (int i = 0; i < 3; ++i) {
    if (!t.digits(p, 2, *vals[i])) return -3;
    char c = t.at(p++);
    if (i == 0) has_separator = c == ':';
    if (p >= end) return c != '\0';
    if (has_separator && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (!has_separator) {
      --p;
    } else {
      return -4;
    }
  }
  std::size_t remains = end - p;
  int to_parse = remains >= 6 ? 6 : static_cast<int>(remains);
  if (!t.digits(p, to_parse, out.microsecond)) return -3;
  static constexpr int CORRECTION[] = {100000, 10000, 1000, 100, 10};
  if (to_parse > 0 && to_parse < 6) out.microsecond *= CORRECTION[to_parse - 1];
  while (is_digit(t.at(p))) ++p;
  return t.at(p) != '\0';
}

struct Time {
  Clock4 clock;
  bool has_offset = false;
  std::int64_t offset_us = 0;
};

bool parse_time(const Text& t, std::size_t begin, Time& out) {
  const std::size_t end = t.size();
  std::size_t tz = begin;
  do {
    char c = t.at(tz);
    if (c == 'Z' || c == '+' || c == '-') break;
  } while (++tz < end);

  int rv = parse_hms(t, begin, tz, out.clock);
  if (rv < 0) return false;
  if (tz >= end) return rv == 0;

  out.has_offset = true;
  if (t.at(tz) == 'Z') return tz + 1 == end;
  const int sign = t.at(tz) == '-' ? -1 : 1;
  Clock4 off;
  if (parse_hms(t, tz + 1, end, off) != 0) return false;
  out.offset_us =
      sign * ((off.hour * 3600LL + off.minute * 60LL + off.second) * 1000000LL + off.microsecond);
  return true;
}

bool valid_fields(const Date& d, const Clock4& c) {
  return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= days_in_month(d.year, d.month) && c.hour <= 23 && c.minute <= 59 &&
         c.second <= 59;
}

// A local wall-clock time as seconds since the epoch. A time that occurs twice
// (clocks turned back) is the earlier instant; a time in a gap (clocks turned
// forward) is left to mktime's normalisation.
std::time_t local_seconds(const Date& d, const Clock4& c) {
  auto attempt = [&](int isdst, bool& exact) {
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = isdst;
    const std::time_t t = std::mktime(&tm);
    // mktime writes back the local time that t really is; it equals the input
    // only when the requested summer-time setting was in force then.
    exact = tm.tm_year == d.year - 1900 && tm.tm_mon == d.month - 1 && tm.tm_mday == d.day &&
            tm.tm_hour == c.hour && tm.tm_min == c.minute && tm.tm_sec == c.second;
    return t;
  };
  bool summer_ok = false, winter_ok = false, any_ok = false;
  const std::time_t summer = attempt(1, summer_ok);
  const std::time_t winter = attempt(0, winter_ok);
  if (summer_ok && winter_ok) return std::min(summer, winter);
  if (summer_ok) return summer;
  if (winter_ok) return winter;
  return attempt(-1, any_ok);
}

// Python-style strings count characters; a separator outside ASCII is one of
// them and stands for any separator.
std::string ascii_separator(std::string_view text) {
  std::string s(text);
  for (std::size_t pos : {std::size_t{7}, std::size_t{8}, std::size_t{10}}) {
    if (pos >= s.size()) break;
    bool ascii_before = true;
    for (std::size_t i = 0; i < pos; ++i)
      ascii_before = ascii_before && static_cast<unsigned char>(s[i]) < 0x80;
    if (!ascii_before) break;
    const auto lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0xC0) continue;
    std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    s.replace(pos, std::min(len, s.size() - pos), "T");
    break;
  }
  return s;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

double parse_iso_datetime(std::string_view original) {
  if (code_points(original) < 7) invalid(original);
  const std::string sanitized = ascii_separator(original);
  const std::string_view text = sanitized;
  const Text t(text);
  const std::ptrdiff_t sep = find_separator(t);
  if (sep < 0) invalid(original);
  const auto date_len = static_cast<std::size_t>(sep);

  Date date;
  if (!parse_date(t, date_len, date)) invalid(original);
  Time time;
  if (text.size() > date_len && !parse_time(t, date_len + 1, time)) invalid(original);
  if (!valid_fields(date, time.clock)) invalid(original);
  constexpr std::int64_t DAY_US = 86400LL * 1000000LL;  // offsets lie strictly inside a day
  if (time.offset_us <= -DAY_US || time.offset_us >= DAY_US) invalid(original);

  const Clock4& c = time.clock;
  if (time.has_offset) {
    std::int64_t seconds = days_from_civil(date.year, date.month, date.day) * 86400 +
                           c.hour * 3600LL + c.minute * 60LL + c.second;
    std::int64_t micros = seconds * 1000000LL + c.microsecond - time.offset_us;
    // One correctly rounded division while the count is exact in a double
    // (until the 23rd century); beyond, the wider type keeps it close.
    constexpr std::int64_t EXACT = std::int64_t{1} << 53;
    if (micros > -EXACT && micros < EXACT) return static_cast<double>(micros) / 1e6;
    return static_cast<double>(static_cast<long double>(micros) / 1e6L);
  }

  return static_cast<double>(local_seconds(date, c)) + c.microsecond / 1e6;
}

std::string format_iso_utc(double seconds) {
  double whole = 0.0;
  double micros = std::modf(seconds, &whole) * 1e6;
  micros = std::nearbyint(micros);  // the default rounding mode: ties to even
  if (micros >= 1e6) {
    micros -= 1e6;
    whole += 1.0;
  } else if (micros < 0) {
    micros += 1e6;
    whole -= 1.0;
  }
  // Years 1..9999 in seconds since the epoch.
  constexpr double FIRST = -62135596800.0, LAST = 253402300799.0;
  if (!(whole >= FIRST && whole <= LAST)) throw ValueError("year is out of range");

  const auto secs = static_cast<std::int64_t>(whole);
  std::int64_t days = secs / 86400;
  std::int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  using namespace std::chrono;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[40];
  const int y = static_cast<int>(ymd.year());
  const unsigned mo = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
  const int h = static_cast<int>(rest / 3600), mi = static_cast<int>(rest / 60 % 60),
            s = static_cast<int>(rest % 60);
  const auto us = static_cast<long>(micros);
  int n = us != 0 ? std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06ld+00:00", y,
                                  mo, d, h, mi, s, us)
                  : std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", y, mo, d,
                                  h, mi, s);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace poolsift::detail
