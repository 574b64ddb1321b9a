#pragma once
// The text form of a value as the scanner's messages show it: a text as it is,
// null as "None", booleans as "True"/"False", numbers in their shortest
// round-trip form, lists and records in the bracketed form with quoted texts.
#include <string>

#include "poolsift/value.hpp"

namespace poolsift::detail {

std::string value_text(const Value& value);

}  // namespace poolsift::detail
