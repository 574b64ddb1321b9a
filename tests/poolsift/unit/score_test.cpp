/*
 * Checks the pool score row by row, through score_value for the JSON text, which shows both the
 * number and its type, and through score for the plain double, with the same nine arguments in
 * both calls.
 */
#include <gtest/gtest.h>

#include "poolsift/checks.hpp"

using poolsift::score;
using poolsift::score_value;
using poolsift::to_json;
using poolsift::Value;

// Each row gives the score as JSON: an integer when all three capped terms take
// their caps, a double (with its point) otherwise.
TEST(Score, TermsCapsRoundingAndType) {
  struct Case {
    const char* what;
    double liquidity, volume, buys, sells, buy_tax, sell_tax, price, low, high;
    const char* json;
  };
  // The rows fit 40 + liquidity / 1e5 up to 20 + volume / 5e4 up to 15 + the smaller of buys and
  // sells / 40 up to 10, plus 5 when the larger tax is at most 1 or 2 when it is at most 2, plus
  // 10 when the price lies in the lowest 40 % of the range. First row: 40 + 10 + 5 + 2 + 5 + 10 =
  // 72.
  const Case cases[] = {
      {"linear terms", 1e6, 250e3, 100, 80, 0, 0, 1, 1, 2, "72.0"},
      {"all caps, tax 5, position 10", 5e6, 1e6, 600, 500, 0.5, 1.0, 1.2, 1, 2, "100"},
      {"all caps, tax 2, position 10", 5e6, 1e6, 600, 500, 0, 2.0, 1.2, 1, 2, "97"},
      {"all caps, tax 5, position 0", 5e6, 1e6, 600, 500, 0, 0, 1.9, 1, 2, "90"},
      {"caps reached exactly, tax 2, empty range", 2e6, 750e3, 400, 1000, 2.0, 2.0, 1, 1, 1, "87"},
      {"activity short of its cap", 5e6, 1e6, 380, 500, 0, 0, 1.2, 1, 2, "99.5"},
      {"liquidity short of its cap, a whole total", 1.5e6, 1e6, 600, 500, 0, 0, 1.2, 1, 2, "95.0"},
      {"volume short of its cap, a whole total", 5e6, 500e3, 600, 500, 0, 0, 1.9, 1, 2, "85.0"},
      {"tax exactly 1 earns 5", 0, 0, 0, 0, 0, 1.0, 1, 1, 1, "45.0"},
      {"tax 1.5 earns 2", 0, 0, 0, 0, 1.5, 0, 1, 1, 1, "42.0"},
      {"price at 40 % of the range", 0, 0, 0, 0, 0, 0, 3, 1, 6, "55.0"},
      {"price just above 40 %", 0, 0, 0, 0, 0, 0, 3.0001, 1, 6, "45.0"},
      {"price below the low", 0, 0, 0, 0, 0, 0, 0.5, 1, 6, "45.0"},
      {"inverted range, no division", 0, 0, 0, 0, 0, 0, 1, 2, 1, "45.0"},
      {"tie 82.25 to even", 225e3, 750e3, 400, 400, 0, 0, 1, 1, 2, "82.2"},
      {"tie 82.75 to even", 275e3, 750e3, 400, 400, 0, 0, 1, 1, 2, "82.8"},
      {"89.97496999999998 rounds up to a double", 1999999, 749999, 399, 1000, 1.0, 0, 1, 1, 1,
       "90.0"},
      {"fewer sells than buys", 0, 0, 100, 40, 0, 0, 1, 1, 1, "46.0"},
  };
  for (const auto& c : cases) {
    const Value v = score_value(c.liquidity, c.volume, c.buys, c.sells, c.buy_tax, c.sell_tax,
                                c.price, c.low, c.high);
    EXPECT_EQ(to_json(v), c.json) << c.what;
    const double d = score(c.liquidity, c.volume, c.buys, c.sells, c.buy_tax, c.sell_tax, c.price,
                           c.low, c.high);
    // Exact comparison; the type cannot be seen here, since "100" and "100.0" parse to the same
    // double.
    EXPECT_EQ(d, std::stod(c.json)) << c.what;
  }
}
