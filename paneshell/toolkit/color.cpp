/*
 * Converts between hex colour text and 8-bit channels without keeping state; malformed text yields
 * the default Rgba, not an error.
 */
#include "toolkit/color.hpp"

namespace paneshell::toolkit {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Rgba parse_color(std::string_view text) {
  if (text.empty() || text.front() != '#') return {};
  const std::string_view digits = text.substr(1);
  int values[6];
  if (digits.size() == 6) {
    for (std::size_t i = 0; i < 6; ++i) values[i] = hex_digit(digits[i]);
  } else if (digits.size() == 3) {
    // Each short digit fills both halves of its channel, so "#f80" reads as "#ff8800".
    for (std::size_t i = 0; i < 3; ++i) values[2 * i] = values[2 * i + 1] = hex_digit(digits[i]);
  } else {
    return {};
  }
  // A -1 left in would wrap into a plausible byte: -1 and 5 give -11, stored as 245.
  for (const int value : values) {
    if (value < 0) return {};
  }
  return {static_cast<std::uint8_t>(values[0] * 16 + values[1]),
          static_cast<std::uint8_t>(values[2] * 16 + values[3]),
          static_cast<std::uint8_t>(values[4] * 16 + values[5]), 255};
}

std::string css_color(Rgba color) {
  static const char* HEX = "0123456789abcdef";
  std::string text = "#";
  for (const std::uint8_t channel : {color.r, color.g, color.b}) {
    // High nibble first; 10 becomes "0a", keeping its leading zero.
    text += HEX[channel >> 4];
    text += HEX[channel & 15];
  }
  return text;
}

}  // namespace paneshell::toolkit
