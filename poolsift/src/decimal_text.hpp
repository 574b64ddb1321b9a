#pragma once
// Decimal text as replies carry it: the one place that knows which spellings of
// a number the scanner accepts. Unicode white space (the White_Space property)
// around the number, a single "_" between two digits and the decimal digits of
// every script are accepted; conversion to a double is correctly rounded.
#include <string>
#include <string_view>

#include "poolsift/value.hpp"

namespace poolsift::detail {

// A text of the form  [+|-] (digits [. [digits]] | . digits) [(e|E) [+|-] digits]
// or  [+|-] (inf | infinity | nan)  in any case, with white space around it.
// Beyond the double range the result is an infinity, below it a zero (both signed).
// Anything else is ValueError "could not convert string to float: '...'".
double text_to_double(std::string_view text);

// A whole decimal number: [+|-] digits, with white space around it. A decimal
// point, even in "5.0", is refused. Any size: the result is an integer value.
// Anything else is ValueError "invalid literal for int() with base 10: '...'".
Value text_to_integer(std::string_view text);

// Correctly rounded value of well-formed ASCII decimal text ("-"? digits with an
// optional fraction and exponent, no "+" in front): beyond the double range an
// infinity, below it a zero, both with the sign of the text.
double decimal_to_double(std::string_view ascii);

// The exact decimal digits of a finite double with a whole value ("-0" for
// negative zero), e.g. 1e20 -> "100000000000000000000".
std::string whole_double_digits(double d);

}  // namespace poolsift::detail
