// The window's background colour as both backends read and write it.
#include "toolkit/color.hpp"

#include <gtest/gtest.h>

namespace {

using paneshell::toolkit::css_color;
using paneshell::toolkit::parse_color;
using paneshell::toolkit::Rgba;

constexpr Rgba WHITE{255, 255, 255, 255};

TEST(Color, ReadsSixAndThreeDigitsInEitherCaseAndAnythingElseIsWhite) {
  struct Case {
    const char* text;
    Rgba color;
  };
  const Case cases[] = {
      {"#0a1017", {0x0a, 0x10, 0x17, 255}},
      {"#0A1017", {0x0a, 0x10, 0x17, 255}},
      {"#abc", {0xaa, 0xbb, 0xcc, 255}},
      {"#FfF", WHITE},
      {"#000000", {0, 0, 0, 255}},
      {"", WHITE},
      {"0a1017", WHITE},    // no '#'
      {"#0a101", WHITE},    // five digits
      {"#0a10170", WHITE},  // seven digits
      {"#0a101g", WHITE},   // not a hex digit
      {"#", WHITE},
      {"#12345678", WHITE},  // no alpha form
      {" #0a1017", WHITE},   // no white space around it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_color(c.text), c.color) << '"' << c.text << '"';
  }
}

TEST(Color, WritesLowerCaseSixDigitsWithoutAlpha) {
  struct Case {
    Rgba color;
    const char* text;
  };
  const Case cases[] = {
      {{0x0a, 0x10, 0x17, 255}, "#0a1017"},
      {{0, 0, 0, 0}, "#000000"},
      {{255, 255, 255, 255}, "#ffffff"},
      {{0xab, 0xcd, 0xef, 128}, "#abcdef"},
  };
  for (const Case& c : cases) EXPECT_EQ(css_color(c.color), c.text);
  EXPECT_EQ(css_color(parse_color("#ABC")), "#aabbcc");
}

}  // namespace
