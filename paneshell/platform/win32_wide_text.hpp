/*
 * Converts text between UTF-16 and a code page, UTF-8 by default, in two passes: one call measures
 * the result, a second fills a string of that size.
 */
#pragma once
// UTF-8 <-> UTF-16 for the wide Windows APIs.
#include <windows.h>

#include <climits>
#include <string>
#include <string_view>

namespace paneshell::platform::win32 {

inline std::wstring widen(std::string_view text, UINT code_page = CP_UTF8) {
  // The API takes an int length and rejects zero, so empty and oversized input both give an empty
  // string.
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  // An explicit length means no terminator is counted: the UTF-8 bytes D8 B1 give 1.
  const int count = MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), size, wide.data(), count);
  return wide;
}

inline std::string narrow(std::wstring_view text, UINT code_page = CP_UTF8) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  // Counts bytes, not characters: in UTF-8 a surrogate pair, two units, gives 4.
  const int count =
      WideCharToMultiByte(code_page, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(count), '\0');
  WideCharToMultiByte(code_page, 0, text.data(), size, bytes.data(), count, nullptr, nullptr);
  return bytes;
}

}  // namespace paneshell::platform::win32
