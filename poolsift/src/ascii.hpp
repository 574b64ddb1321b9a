#pragma once
// ASCII case folding, for names the protocols compare without case (header
// names, DEX ids, token addresses). Bytes outside A-Z pass unchanged, so UTF-8
// text stays intact.
#include <string>

namespace poolsift::detail {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string s) {
  for (char& c : s) c = ascii_lower(c);
  return s;
}

}  // namespace poolsift::detail
