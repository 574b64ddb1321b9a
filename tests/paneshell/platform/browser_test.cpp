// platform::open_in_browser on every platform: anything but a web address is
// refused before the system sees it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/platform.hpp"

namespace {

TEST(Browser, RefusesEverythingButAWebAddress) {
  for (const char* uri : {"", "file:///etc/passwd", "javascript:alert(1)", "mailto:a@example.org",
                          "calc.exe", "C:\\Windows\\System32\\calc.exe", "\\\\server\\share\\x.exe",
                          "tradeapp://buy", "data:text/html,x", "about:blank", "http"}) {
    EXPECT_THROW(paneshell::platform::open_in_browser(uri), std::invalid_argument) << uri;
  }
}

}  // namespace
