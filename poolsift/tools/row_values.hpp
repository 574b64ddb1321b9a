#pragma once
// How the command reads a row's values for the table and the marks.
#include <poolsift/scanner.hpp>
#include <string>
#include <string_view>

namespace poolsift_scan {

// A value as the table shows it: a text as it is, anything else as its JSON.
std::string cell_text(const poolsift::Value& value);

// The number under `key` (integer or double), NaN when absent or no number.
double number_in(const poolsift::CandidateRow& row, std::string_view key);

}  // namespace poolsift_scan
