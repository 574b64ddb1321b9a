#pragma once
// Form encoding of query parameters (application/x-www-form-urlencoded).
#include <string>
#include <string_view>

#include "poolsift/value.hpp"

namespace poolsift::detail {

// Percent-escapes UTF-8 bytes: letters, digits and "_.-~" stay, a space becomes
// "+", every other byte "%XX" in upper-case hexadecimal.
std::string quote_plus(std::string_view text);

// key=value pairs joined with "&", in the record's order. Values are texts or
// integers (an integer as its decimal digits); another kind is a TypeError.
std::string form_encode(const Record& params);

}  // namespace poolsift::detail
