/*
 * Writes a scan result to a stream, as an aligned table with change marks and a summary or as one
 * JSON line, and formats the UTC times that label rounds. print_table turns all rows into strings
 * first, then measures the columns and gives some up until the table fits, and prints last, since
 * padding needs the widest cell of each column. Colour codes must stay out of whatever is
 * measured. Times are worked out from epoch seconds by arithmetic alone, so the local time zone
 * has no part in them.
 */
#include "result_output.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "row_values.hpp"

namespace poolsift_scan {
namespace {

using poolsift::Value;

// Characters, not bytes, for padding columns of UTF-8 text.
std::size_t width(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes (10xxxxxx) are not counted, so a two-byte "é" adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad(const std::string& s, std::size_t w) {
  const std::size_t n = width(s);
  // Longer text comes back uncut; w - n is unsigned and would wrap around there.
  return n >= w ? s : s + std::string(w - n, ' ');
}

std::string money(double x) {
  char buf[32];
  if (x >= 1e9) {
    std::snprintf(buf, sizeof buf, "$%.2fB", x / 1e9);
  } else if (x >= 1e6) {
    std::snprintf(buf, sizeof buf, "$%.2fM", x / 1e6);
  } else if (x >= 1e3) {
    std::snprintf(buf, sizeof buf, "$%.1fk", x / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "$%.0f", x);
  }
  return buf;
}

std::string price(double x, int digits = 4) {
  char buf[32];
  // Significant digits, not decimals: with 4, 0.0123456 gives "0.01235" and 123456 gives
  // "1.235e+05".
  std::snprintf(buf, sizeof buf, "%.*g", digits, x);
  return buf;
}

std::string fixed(double x, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
}

constexpr const char* GREEN = "\x1b[32m";
constexpr const char* RED = "\x1b[31m";
constexpr const char* YELLOW = "\x1b[33m";
constexpr const char* PLAIN = "\x1b[0m";

std::string coloured(const std::string& text, const char* colour, bool on) {
  // Empty text stays empty even with colour on, because print_row takes an empty mark to mean no
  // mark.
  return on && !text.empty() ? colour + text + PLAIN : text;
}

// Better is green, worse red, a new score alone yellow.
const char* colour_of(const RowChange& change) {
  if (change.is_new || change.moved > 0) return GREEN;
  if (change.moved < 0) return RED;
  return YELLOW;
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian calendar).
void civil_from_days(long long days, long long& year, unsigned& month, unsigned& day) {
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of its counted year. Day
  // 0 of 1970 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which is 1 January 1970.
  days += 719468;
  // Division rounds toward zero; the shift makes it round down for negative days, which keeps doe
  // within 0 to 146096.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March, so they belong to the next calendar
  // year.
  year = static_cast<long long>(yoe) + era * 400 + (month <= 2);
}

struct Utc {
  long long year;
  unsigned month, day;
  long long hour, minute, second, micros;
};

Utc utc_of(double seconds) {
  double whole = std::floor(seconds);
  long long micros = std::llround((seconds - whole) * 1e6);
  // Rounding can reach a full second: a fraction of 0.9999997 gives 1000000, which six digits
  // cannot hold, so it carries over.
  if (micros >= 1000000) {
    whole += 1;
    micros = 0;
  }
  const auto t = static_cast<long long>(whole);
  // Rounds down before 1970 as well: t = -1 gives day -1 and rest 86399, which is 23:59:59 on 31
  // December 1969.
  const long long days = (t >= 0 ? t : t - 86399) / 86400;
  const long long rest = t - days * 86400;
  Utc u{};
  civil_from_days(days, u.year, u.month, u.day);
  u.hour = rest / 3600;
  u.minute = rest / 60 % 60;
  u.second = rest % 60;
  u.micros = micros;
  return u;
}

}  // namespace

std::string iso_utc(double seconds) {
  const Utc u = utc_of(seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", u.year, u.month, u.day,
                u.hour, u.minute, u.second);
  std::string out = buf;
  // Whole seconds carry no fraction: 0 gives "1970-01-01T00:00:00+00:00", 1.5 gives
  // "1970-01-01T00:00:01.500000+00:00".
  if (u.micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", u.micros);
    out += buf;
  }
  return out + "+00:00";
}

std::string round_heading(const Round& round) {
  // Floored first, so that utc_of cannot round the time up into a second that had not begun.
  const Utc u = utc_of(std::floor(round.started_at));
  char buf[96];
  std::snprintf(buf, sizeof buf, "round %d, %04lld-%02u-%02u %02lld:%02lld:%02lld UTC",
                round.number, u.year, u.month, u.day, u.hour, u.minute, u.second);
  return buf;
}

namespace {

// The table's columns and how they give way to a narrow terminal, in this
// order: the source link goes first, then the ranges are shortened, then left
// out (24 hours before seven days, which the score is made of), then the dex.
enum Column : std::size_t {
  RANK,
  SYMBOL,
  SCORE,
  LIQUIDITY,
  VOLUME,
  TRADES,
  TAXES,
  RANGE24,
  RANGE7,
  DEX,
  SOURCE,
  COLUMNS
};
constexpr const char* HEAD[COLUMNS] = {"#",          "symbol",     "score",        "liquidity",
                                       "volume 24h", "buys/sells", "tax buy/sell", "24 h range",
                                       "7 d range",  "dex",        "source"};
enum class GiveWay { leave_out, shorten_ranges };
// The shortening step changes both ranges, whatever column it names. A column may be left out only
// once, since print_table erases it from `shown` without checking that it is there.
constexpr std::pair<GiveWay, Column> GIVE_WAY[] = {
    {GiveWay::leave_out, SOURCE}, {GiveWay::shorten_ranges, RANGE24}, {GiveWay::leave_out, RANGE24},
    {GiveWay::leave_out, RANGE7}, {GiveWay::leave_out, DEX},
};

std::string range(double low, double high, bool shortened) {
  return shortened ? price(low, 3) + "-" + price(high, 3) : price(low) + " - " + price(high);
}

}  // namespace

void print_table(std::ostream& out, const poolsift::ScanResult& result, const RoundChanges* changes,
                 bool colour, std::size_t fit) {
  std::vector<std::array<std::string, COLUMNS>> cells;
  std::vector<std::array<std::string, 2>> short_ranges;
  std::vector<std::string> marks;
  std::size_t mark_width = 0;
  int rank = 0;
  for (const auto& row : result.ranked) {
    auto at = [&](std::string_view key) -> std::string {
      const Value* v = row.find(key);
      return v ? cell_text(*v) : "";
    };
    auto num = [&](std::string_view key) { return number_in(row, key); };
    // The score as the row holds it: 90 for the integer, 90.0 for the double.
    cells.push_back({std::to_string(++rank), at("symbol"), at("score"), money(num("liquidity")),
                     money(num("volume")), at("buys") + "/" + at("sells"),
                     fixed(num("buy_tax"), 1) + "/" + fixed(num("sell_tax"), 1) + " %",
                     range(num("low24"), num("high24"), false),
                     range(num("low7"), num("high7"), false), at("dex"), at("source_url")});
    // Kept index for index with `cells`, ready to be swapped in if the table is too wide.
    short_ranges.push_back(
        {range(num("low24"), num("high24"), true), range(num("low7"), num("high7"), true)});
    const std::size_t i = cells.size() - 1;
    if (changes != nullptr && i < changes->rows.size()) {
      const RowChange& change = changes->rows[i];
      const std::string mark = mark_text(change, at("score"));
      // Measured before colouring, as width would count the escape codes.
      mark_width = std::max(mark_width, width(mark));
      marks.push_back(coloured(mark, colour_of(change), colour));
    } else {
      // An empty entry keeps `marks` in step with `cells`.
      marks.emplace_back();
    }
  }
  const bool any_mark = mark_width > 0;

  std::vector<Column> shown;
  for (std::size_t c = 0; c < COLUMNS; ++c) shown.push_back(static_cast<Column>(c));
  std::vector<std::size_t> widths(COLUMNS);
  auto measure = [&] {
    // Two spaces go before the marks and before each column but the first: columns 1, 6 and 5 wide
    // with marks 3 wide make 1 + 8 + 7 + 5 = 21.
    std::size_t total = any_mark ? 2 + mark_width : 0;
    for (Column c : shown) {
      widths[c] = width(HEAD[c]);
      for (const auto& r : cells) widths[c] = std::max(widths[c], width(r[c]));
      total += widths[c] + (c == shown.front() ? 0 : 2);
    }
    return total;
  };
  std::vector<Column> left_out;
  std::size_t table_width = measure();
  for (const auto& [how, column] : GIVE_WAY) {
    // A fit of 0 means no limit. Giving way stops at the first step that is enough; a table still
    // too wide after the last one is printed as it is.
    if (fit == 0 || cells.empty() || table_width <= fit) break;
    if (how == GiveWay::leave_out) {
      shown.erase(std::find(shown.begin(), shown.end(), column));
      left_out.push_back(column);
    } else {
      for (std::size_t i = 0; i < cells.size(); ++i) {
        cells[i][RANGE24] = short_ranges[i][0];
        cells[i][RANGE7] = short_ranges[i][1];
      }
    }
    table_width = measure();
  }

  // Columns as always; a mark follows the last one, lined up after it.
  auto print_row = [&](const auto& r, const std::string& mark) {
    std::string line;
    for (Column c : shown) {
      if (c != shown.front()) line += "  ";
      // The last column is padded only when a mark follows, so that other lines get no padding at
      // their end.
      line += c != shown.back() || !mark.empty() ? pad(r[c], widths[c]) : r[c];
    }
    if (!mark.empty()) line += "  " + mark;
    out << line << "\n";
  };
  if (!cells.empty()) {
    std::array<std::string, COLUMNS> head;
    std::copy(std::begin(HEAD), std::end(HEAD), head.begin());
    print_row(head, "");
    for (std::size_t i = 0; i < cells.size(); ++i) print_row(cells[i], any_mark ? marks[i] : "");
    if (!left_out.empty()) {
      std::string names;
      for (Column c : left_out) names += std::string(names.empty() ? "" : ", ") + HEAD[c];
      out << "left out: " << names << " (--wide shows " << (left_out.size() > 1 ? "them" : "it")
          << ")\n";
    }
    out << "\n";
  } else {
    out << "No token passed all checks.\n";
  }
  if (changes != nullptr) {
    for (const DroppedRow& gone : changes->dropped) {
      out << coloured("dropped out: " + gone.symbol + " (was #" + std::to_string(gone.rank) +
                          ", score " + gone.score + ")",
                      RED, colour)
          << "\n";
    }
  }
  const auto passed = result.examined - result.skipped;
  out << "examined " << result.examined << ", skipped " << result.skipped << ", passed " << passed;
  // With 40 examined, 28 skipped and 5 ranked, 12 passed, and the line adds "(the best 5 shown)".
  if (passed > static_cast<std::int64_t>(result.ranked.size())) {
    out << " (the best " << result.ranked.size() << " shown)";
  }
  out << "\n";
}

void print_json(std::ostream& out, const poolsift::ScanResult& result,
                const std::optional<Round>& round) {
  std::string line = poolsift::to_json(result);
  if (round) {
    // Relies on to_json ending in that brace, with no newline after it, and on the record having a
    // member for the comma to follow.
    line.pop_back();  // the record's closing brace
    line += ",\"round\":" + std::to_string(round->number) + ",\"started_at\":\"" +
            iso_utc(round->started_at) + "\"}";
  }
  out << line << "\n";
}

}  // namespace poolsift_scan
