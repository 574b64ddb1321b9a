/*
 * Turns a scanner value into display text or a double, with NaN for a key that is absent or not
 * numeric, so callers must test with isnan.
 */
#include "row_values.hpp"

#include <cmath>

namespace poolsift_scan {

using poolsift::Value;

std::string cell_text(const Value& value) {
  return value.kind() == Value::Kind::text ? value.as_text() : poolsift::to_json(value);
}

double number_in(const poolsift::CandidateRow& row, std::string_view key) {
  const Value* v = row.find(key);
  if (v == nullptr) return NAN;
  if (v->kind() == Value::Kind::real) return v->as_real();
  if (v->kind() == Value::Kind::integer) return v->integer_to_double();
  return NAN;
}

}  // namespace poolsift_scan
