#pragma once
// The whole-number reading of a value, for candle times and trade counts.
#include "poolsift/value.hpp"

namespace poolsift::detail {

// An integer as it is; a double truncated toward zero (NaN: ValueError,
// an infinity: OverflowError); a boolean as 0 or 1; a text holding a whole
// decimal number (see text_to_integer). null, a list or a record: TypeError.
Value to_integer(const Value& value);

}  // namespace poolsift::detail
