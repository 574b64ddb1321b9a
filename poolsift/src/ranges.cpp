#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "integer_value.hpp"
#include "language/tr.hpp"
#include "message_text.hpp"
#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"

namespace poolsift {
namespace {

constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t HOURS = 168;
constexpr std::int64_t WEEK = HOURS * HOUR;  // 604800
constexpr std::int64_t DAY = 24 * HOUR;

// Floor of the exact quotient now / 3600, from the floating-point remainder, so
// a time one ulp below an hour start still belongs to the hour before.
std::int64_t hour_start(double now) {
  if (std::isnan(now) || std::isinf(now)) throw ValueError("cannot convert float NaN to integer");
  double mod = std::fmod(now, 3600.0);
  double div = (now - mod) / 3600.0;
  if (mod != 0.0 && mod < 0.0) div -= 1.0;
  double hours = std::floor(div);
  if (div - hours > 0.5) hours += 1.0;
  // Keep end - 604800 and every hour start of the period within 64 bits.
  if (std::fabs(hours) > 1e15) throw OverflowError("time out of range: " + std::to_string(now));
  return static_cast<std::int64_t>(hours) * HOUR;
}

// The characters of a text, each as a one-character text: a text reads like a
// sequence of its characters.
std::vector<Value> characters(const std::string& text) {
  std::vector<Value> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80)
      ++len;
    out.emplace_back(text.substr(i, len));
    i += len;
  }
  return out;
}

const Value& character_at(const std::string& text, std::size_t index, Value& scratch) {
  std::vector<Value> all = characters(text);
  if (index >= all.size()) throw IndexError("string index out of range");
  scratch = std::move(all[index]);
  return scratch;
}

// Position `index` of a row: a list's item, a text's character; a record has no
// positions (KeyError) and a number, boolean or null none at all (TypeError).
const Value& item(const Value& row, std::size_t index, Value& scratch) {
  if (row.kind() == Value::Kind::text) return character_at(row.as_text(), index, scratch);
  return row[index];
}

}  // namespace

Ranges ranges(const Value& candles, double now) {
  const std::int64_t end = hour_start(now);
  const std::int64_t start = end - WEEK;

  // Iterating a text gives its characters, a record its keys.
  std::vector<Value> other_rows;
  const List* rows = nullptr;
  switch (candles.kind()) {
    case Value::Kind::list:
      rows = &candles.as_list();
      break;
    case Value::Kind::text:
      other_rows = characters(candles.as_text());
      rows = &other_rows;
      break;
    case Value::Kind::record:
      for (const auto& entry : candles.as_record()) other_rows.emplace_back(entry.first);
      rows = &other_rows;
      break;
    default:
      throw TypeError(std::string("'") + detail::kind_name(candles.kind()) +
                      "' object is not iterable");
  }

  struct Slot {
    double high = 0.0, low = 0.0;
    bool filled = false;
  };
  std::array<Slot, HOURS> slots{};
  bool off_grid = false;  // a time inside the period that is not an hour start
  Value scratch;
  for (const Value& row : *rows) {
    const Value ts_value = detail::to_integer(item(row, 0, scratch));
    // Beyond 64 bits a time lies far outside the period.
    if (!ts_value.fits_int64()) continue;
    const std::int64_t ts = ts_value.as_int64();
    if (ts < start || ts >= end) continue;
    const double high = number(item(row, 2, scratch));
    const double low = number(item(row, 3, scratch));
    if (low <= 0.0 || high < low) throw ValueError(language::tr("کندل نامعتبر"));
    const std::int64_t offset = ts - start;
    if (offset % HOUR != 0) {
      off_grid = true;
      continue;
    }
    slots[static_cast<std::size_t>(offset / HOUR)] = {high, low, true};
  }
  bool complete = !off_grid;
  for (const Slot& s : slots) complete = complete && s.filled;
  if (!complete) throw ValueError(language::tr("داده کامل ۱۶۸ ساعت گذشته موجود نیست"));

  Ranges r{slots[0].low, slots[0].high, slots[0].low, slots[0].high, end};
  constexpr std::size_t FIRST_OF_DAY = static_cast<std::size_t>((WEEK - DAY) / HOUR);  // 144
  r.lo24 = slots[FIRST_OF_DAY].low;
  r.hi24 = slots[FIRST_OF_DAY].high;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    r.lo7 = std::min(r.lo7, slots[i].low);
    r.hi7 = std::max(r.hi7, slots[i].high);
    if (i >= FIRST_OF_DAY) {
      r.lo24 = std::min(r.lo24, slots[i].low);
      r.hi24 = std::max(r.hi24, slots[i].high);
    }
  }
  return r;
}

}  // namespace poolsift
