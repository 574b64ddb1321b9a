#pragma once
// Quoted rendering of a text for error messages, e.g. KeyError 'address' or
// "could not convert string to float: 'abc'".
#include <string>
#include <string_view>

namespace poolsift::detail {

// Single quotes (double quotes when the text holds a single quote and no double
// one); backslash, the quote and control characters escaped.
std::string text_repr(std::string_view text);

}  // namespace poolsift::detail
