/*
 * Converts a value to an integer by its kind, passing texts to text_to_integer and refusing null,
 * lists and records with a TypeError.
 */
#include "count_value.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "decimal_text.hpp"
#include "poolsift/errors.hpp"

namespace poolsift {

Value count_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::integer:
      return value;
    case Value::Kind::boolean:
      return Value(value.as_bool() ? 1 : 0);
    case Value::Kind::real: {
      const double d = value.as_real();
      // NaN and infinity must be gone before the cast below, which is undefined for them.
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // The bounds lie just inside the 64-bit range, about 9.22e18, so the cast cannot overflow;
      // -2.7 becomes -2.
      if (t > -9.2e18 && t < 9.2e18) return Value(static_cast<long long>(t));
      // Larger values go through their exact decimal digits. The largest double has 309, so 400
      // characters suffice, sign included.
      char buf[400];
      auto res = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed, 0);
      return Value::integer(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    }
    case Value::Kind::text:
      return detail::text_to_integer(value.as_text());
    case Value::Kind::null:
    case Value::Kind::list:
    case Value::Kind::record:
      break;
  }
  throw TypeError(std::string("int() argument must be a string or a real number, not '") +
                  (value.kind() == Value::Kind::null   ? "NoneType"
                   : value.kind() == Value::Kind::list ? "list"
                                                       : "dict") +
                  "'");
}

}  // namespace poolsift
