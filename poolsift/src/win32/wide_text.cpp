/*
 * Converts in two API calls, one without a buffer to get the length, one to fill a string of
 * exactly that size.
 */
#include "win32/wide_text.hpp"

#include <windows.h>

#include <climits>

namespace poolsift::detail {

std::wstring widen(std::string_view text) {
  // The API takes an int length and fails on zero, so empty or longer text gives an empty result.
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), count);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  // With an explicit length no terminator is counted: a lone é, one unit, gives 2.
  const int count =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), count, nullptr, nullptr);
  return bytes;
}

}  // namespace poolsift::detail
