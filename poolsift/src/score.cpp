#include <charconv>
#include <cmath>

#include "poolsift/checks.hpp"

namespace poolsift {
namespace {

// The nearest multiple of one tenth to the exact value of x, an exact tie going
// to the even digit, as the nearest double. to_chars with a precision rounds the
// exact binary value (not a shortest decimal form), ties to even.
double round_to_tenth(double x) {
  if (!std::isfinite(x)) return x;
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
  double rounded = x;
  std::from_chars(buf, r.ptr, rounded);
  return rounded;
}

}  // namespace

double score(double liquidity, double volume, double buys, double sells, double buy_tax,
             double sell_tax, double price, double low, double high) {
  // The order and grouping of the operations fix the last bits, and so the rounding.
  const double x = (10 * liquidity) / 1000000;
  const double l = x < 20 ? x : 20;
  const double y = (10 * volume) / 500000;
  const double v = y < 15 ? y : 15;
  const double m = sells < buys ? sells : buys;
  const double z = (5 * m) / 200;
  const double a = z < 10 ? z : 10;
  double total = ((40 + l) + v) + a;
  const double tax = sell_tax > buy_tax ? sell_tax : buy_tax;
  total += tax <= 1 ? 5 : 2;
  double position = 0;  // no division for an empty or inverted range
  if (high > low) {
    const double p = (price - low) / (high - low);
    position = (0 <= p && p <= 0.4) ? 10 : 0;
  }
  total += position;
  return round_to_tenth(total);
}

}  // namespace poolsift
