/*
 * Converts by the kind of the value, leaving text to text_to_integer and doubles beyond long long
 * to whole_double_digits.
 */
#include "integer_value.hpp"

#include <cmath>
#include <string>

#include "decimal_text.hpp"
#include "message_text.hpp"
#include "poolsift/errors.hpp"

namespace poolsift::detail {

Value to_integer(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::integer:
      return value;
    case Value::Kind::boolean:
      return Value(value.as_bool() ? 1 : 0);
    case Value::Kind::text:
      return text_to_integer(value.as_text());
    case Value::Kind::real: {
      const double d = value.as_real();
      // NaN and infinities must leave before the range test: they fail it and would reach
      // whole_double_digits, which takes finite doubles.
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // The upper bound is strict because 2^63 overflows long long, while -2^63 fits.
      if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
        return Value(static_cast<long long>(t));
      }
      // 1e20 passes through as its exact digits, "100000000000000000000".
      return Value::integer(whole_double_digits(t));
    }
    default:
      throw TypeError(
          std::string(
              "int() argument must be a string, a bytes-like object or a real number, not '") +
          kind_name(value.kind()) + "'");
  }
}

}  // namespace poolsift::detail
