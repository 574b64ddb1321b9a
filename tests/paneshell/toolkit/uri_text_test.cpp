// A page path as one segment of the address the backends build.
#include "toolkit/uri_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using paneshell::toolkit::uri_path_segment;

TEST(UriPathSegment, KeepsUnreservedCharactersAndEncodesEveryOtherByte) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"desktop_index.html", "desktop_index.html"},
      {"A-Z.a_z~0-9", "A-Z.a_z~0-9"},
      {"", ""},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},  // one segment: a slash is data
      {"%", "%25"},
      {"?#&=+", "%3F%23%26%3D%2B"},
      {"کاربر", "%DA%A9%D8%A7%D8%B1%D8%A8%D8%B1"},
      {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xff", "%FF"},  // bytes pass through as bytes, valid UTF-8 or not
  };
  for (const Case& c : cases) EXPECT_EQ(uri_path_segment(c.in), c.out) << c.in;
}

}  // namespace
