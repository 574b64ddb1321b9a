/*
 * Reduces a value to a finite double that is not below zero, or throws. A boolean counts as 1 or
 * 0, while null, a list or a record is a TypeError. The range check stands after the switch, so it
 * covers every accepted kind, converted texts included.
 */
#include <cmath>
#include <string>

#include "decimal_text.hpp"
#include "language/tr.hpp"
#include "message_text.hpp"
#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"

namespace poolsift {

double number(const Value& value) {
  double d = 0.0;
  switch (value.kind()) {
    case Value::Kind::real:
      d = value.as_real();
      break;
    case Value::Kind::integer:
      d = value.integer_to_double();
      break;
    case Value::Kind::boolean:
      d = value.as_bool() ? 1.0 : 0.0;
      break;
    case Value::Kind::text:
      d = detail::text_to_double(value.as_text());
      break;
    default:
      throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                      detail::kind_name(value.kind()) + "'");
  }
  // Negative zero is not below zero and passes as it is.
  if (!std::isfinite(d) || d < 0.0) throw ValueError(language::tr("داده عددی نامعتبر"));
  return d;
}

}  // namespace poolsift
