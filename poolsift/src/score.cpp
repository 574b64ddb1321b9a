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

Value score_value(double liquidity, double volume, double buys, double sells, double buy_tax,
                  double sell_tax, double price, double low, double high) {
  // The order and grouping of the operations fix the last bits, and so the rounding.
  // A term that reaches its cap is the whole number of the cap.
  const double x = (10 * liquidity) / 1000000;
  const bool l_capped = !(x < 20);
  const double l = l_capped ? 20 : x;
  const double y = (10 * volume) / 500000;
  const bool v_capped = !(y < 15);
  const double v = v_capped ? 15 : y;
  const double m = sells < buys ? sells : buys;
  const double z = (5 * m) / 200;
  const bool a_capped = !(z < 10);
  const double a = a_capped ? 10 : z;
  double total = ((40 + l) + v) + a;
  const double tax = sell_tax > buy_tax ? sell_tax : buy_tax;
  total += tax <= 1 ? 5 : 2;
  double position = 0;  // no division for an empty or inverted range
  if (high > low) {
    const double p = (price - low) / (high - low);
    position = (0 <= p && p <= 0.4) ? 10 : 0;
  }
  total += position;
  // With every capped term at its cap, all terms are whole: 100, 97, 90 or 87,
  // an integer that needs no rounding.
  if (l_capped && v_capped && a_capped) return Value(static_cast<long long>(total));
  return Value(round_to_tenth(total));
}

double score(double liquidity, double volume, double buys, double sells, double buy_tax,
             double sell_tax, double price, double low, double high) {
  const Value points =
      score_value(liquidity, volume, buys, sells, buy_tax, sell_tax, price, low, high);
  return points.kind() == Value::Kind::integer ? points.integer_to_double() : points.as_real();
}

}  // namespace poolsift
