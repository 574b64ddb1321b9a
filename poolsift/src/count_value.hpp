#pragma once
// Trade counts of a pool list as integers: an integer as it is, a boolean as 0
// or 1, a double truncated toward zero, a text holding a whole decimal number.
#include "poolsift/value.hpp"

namespace poolsift {

// ValueError for a text that is no whole number or a NaN; OverflowError for an
// infinite double; TypeError for null, a list or a record.
Value count_value(const Value& value);

}  // namespace poolsift
