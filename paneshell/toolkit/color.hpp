#pragma once
// The window's background colour, read the same way by every backend.
#include <cstdint>
#include <string>
#include <string_view>

namespace paneshell::toolkit {

struct Rgba {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// "#rrggbb" or "#rgb", hex digits in either case, opaque; anything else is
// white.
Rgba parse_color(std::string_view text);

// "#rrggbb" (the alpha is left out).
std::string css_color(Rgba color);

}  // namespace paneshell::toolkit
