#pragma once
// The characters that the text-to-number readings must and must not take for
// white space around a number, shared by the tables of number, ranges and scan.
#include <array>
#include <cstdio>
#include <string>

namespace white_space {

// The Unicode White_Space property.
constexpr std::array<char32_t, 25> SPACES = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                             0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                             0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                             0x2029, 0x202F, 0x205F, 0x3000};

// Not white space: the four ASCII information separators, and zero-width
// characters (Mongolian vowel separator, zero-width space, byte-order mark).
constexpr std::array<char32_t, 7> NOT_SPACES = {0x001C, 0x001D, 0x001E, 0x001F,
                                                0x180E, 0x200B, 0xFEFF};

inline std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// A text around one of NOT_SPACES as the conversions' messages quote it: the
// ASCII separators as \xNN, other characters as they are.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) {
      const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "'";
}

inline std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace white_space
