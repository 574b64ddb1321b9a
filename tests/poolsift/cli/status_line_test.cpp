// The texts of the status line: the progress bar, the time left, the countdown.
#include "status_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using poolsift_scan::clock_text;
using poolsift_scan::countdown_text;
using poolsift_scan::fit;
using poolsift_scan::progress_text;

TEST(StatusLine, TimesAreWholeSecondsRoundedUp) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Rounding comes before the split into minutes and hours: 117.8 becomes 118 s, or 1:58, and
  // 3599.5 becomes 3600 s, which has to carry into 1:00:00. Negative time shows as zero.
  const Case cases[] = {{0, "0:00"},    {-3, "0:00"},        {0.2, "0:01"},    {117.8, "1:58"},
                        {600, "10:00"}, {3599.5, "1:00:00"}, {3723, "1:02:03"}};
  for (const Case& c : cases) EXPECT_EQ(clock_text(c.seconds), c.text) << c.seconds;
}

TEST(StatusLine, ProgressShowsTheBarTheRequestsTheTimeLeftAndTheStep) {
  struct Case {
    poolsift::Estimate estimate;
    const char* step;
    const char* text;
  };
  // The bar has 20 cells, so 7 of 20 requests fill 7. An estimate of 0/0 must give an empty bar,
  // not a division by zero, and an empty step still leaves the two spaces before it.
  const Case cases[] = {
      {{0, 20, 117.8},
       "pool list 1/4",
       "[....................] 0/20 requests, 1:58 left  pool list 1/4"},
      {{7, 20, 80.6},
       "candles of token 3/16: WAVE",
       "[#######.............] 7/20 requests, 1:21 left  candles of token 3/16: WAVE"},
      {{17, 17, 0}, "", "[####################] 17/17 requests, 0:00 left  "},
      {{0, 0, 0}, "starting", "[....................] 0/0 requests, 0:00 left  starting"},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_text(c.estimate, c.step), c.text);
  // 761.2 rounds up to 762 s, which is 12:42.
  EXPECT_EQ(countdown_text(3, 761.2), "next scan (round 3) in 12:42, Ctrl+C stops");
}

TEST(StatusLine, FitCutsWholeCharacters) {
  // A width of 0 means no limit, not an empty text.
  EXPECT_EQ(fit("pool list 1/4", 0), "pool list 1/4");
  EXPECT_EQ(fit("pool list 1/4", 4), "pool");
  EXPECT_EQ(fit("abc", 3), "abc");
  // The width counts characters: two letters are four bytes here, and a cut after two bytes would
  // keep just one.
  EXPECT_EQ(fit("\u0628\u0631\u0631\u0633\u06cc", 2), "\u0628\u0631");  // Persian, two bytes each
}

}  // namespace
