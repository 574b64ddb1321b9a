#pragma once
// Module constants and the stateless judging operations of the scanner.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "poolsift/export.hpp"
#include "poolsift/value.hpp"

namespace poolsift {

// GeckoTerminal API v2 base URL: https, the published host, /api/v2, no trailing slash.
POOLSIFT_API extern const std::string GT;
// GoPlus risk fields that must read "0", in the order they are examined.
POOLSIFT_API extern const std::array<std::string_view, 17> ZERO_FLAGS;

// A finite, non-negative double, or ValueError / TypeError / OverflowError.
POOLSIFT_API double number(const Value& value);
// (buy tax %, sell tax %) of an accepted token; a refusal is ValueError.
POOLSIFT_API std::pair<double, double> security_check(const Value& s);

struct Ranges {
  double lo24, hi24, lo7, hi7;
  std::int64_t end;
};
POOLSIFT_API Ranges ranges(const Value& candles, double now);

// The score as the record model holds it: the integer 100, 97, 90 or 87 when
// each capped term (liquidity, volume, activity) takes its cap, otherwise a
// double rounded to one decimal place.
POOLSIFT_API Value score_value(double liquidity, double volume, double buys, double sells,
                               double buy_tax, double sell_tax, double price, double low,
                               double high);
// The same score as a number.
POOLSIFT_API double score(double liquidity, double volume, double buys, double sells,
                          double buy_tax, double sell_tax, double price, double low, double high);

}  // namespace poolsift
