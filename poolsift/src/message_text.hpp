#pragma once
// How values appear in the texts of errors and progress messages: a text
// quoted (KeyError 'address', "could not convert string to float: 'abc'"), the
// name of a value's kind ("'NoneType' object is not subscriptable"), and a whole
// value in its printed form (a symbol, a missing key of any kind).
#include <string>
#include <string_view>

#include "poolsift/value.hpp"

namespace poolsift::detail {

// Single quotes (double quotes when the text holds a single quote and no double
// one); backslash, the quote and control characters escaped.
std::string quoted(std::string_view text);

// NoneType, bool, int, float, str, list, dict.
const char* kind_name(Value::Kind kind);

// A text as it is, null as "None", booleans as "True"/"False", numbers in their
// shortest round-trip form, lists and records in the bracketed form with their
// texts quoted.
std::string printed(const Value& value);

}  // namespace poolsift::detail
