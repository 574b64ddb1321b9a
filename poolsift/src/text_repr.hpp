#pragma once
// How values appear in error messages: a text quoted, e.g. KeyError 'address' or
// "could not convert string to float: 'abc'", and the names of the kinds.
#include <string>
#include <string_view>

#include "poolsift/value.hpp"

namespace poolsift::detail {

// Single quotes (double quotes when the text holds a single quote and no double
// one); backslash, the quote and control characters escaped.
std::string text_repr(std::string_view text);

// NoneType, bool, int, float, str, list, dict.
const char* kind_name(Value::Kind kind);

}  // namespace poolsift::detail
