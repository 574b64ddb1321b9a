// Creation times as pool lists spell them, and the UTC times of scan results.
#include "iso_time.hpp"

#include <gtest/gtest.h>

#include <poolsift/errors.hpp>
#include <string>

namespace {

using poolsift::detail::format_iso_utc;
using poolsift::detail::parse_iso_datetime;

// An offset is subtracted to reach UTC: 11:10:12 at +23:59:59.999999 gives 1765797012 -
// 86399.999999 = 1765710612.000001, while -05:30 adds 19800 s. Minutes and seconds left out read
// as zero, so "T11+01" is 10:00:00 UTC.
TEST(IsoTime, ReadsTheExtendedAndBasicForms) {
  struct Case {
    const char* text;
    double seconds;
  };
  const Case cases[] = {
      {"2025-12-15T11:10:12.5+00:00", 1765797012.5},
      {"20251215T111012Z", 1765797012.0},
      {"2025-W51-1T11:10:12+00:00", 1765797012.0},  // ISO week 51, Monday
      {"2025W511 11:10+00:00", 1765797000.0},
      {"2020-W53-7T00:00+00:00", 1609632000.0},                    // a year with 53 weeks
      {"2025-12-15 11:10:12,123456789-05:30", 1765816812.123456},  // digits beyond six dropped
      {"2025-12-15T11+01", 1765792800.0},
      {"2025-12-15T111012.1+0130", 1765791612.1},
      {"2025-12-15T11:10:12+23:59:59.999999", 1765710612.000001},
      {"2025-12-15\xE2\x82\xAC"
       "11:10+00:00",
       1765797000.0},  // any one character separates
      {"2025-12-15T11:10:12.+00:00", 1765797012.0},
      {"1969-12-31T23:59:59.75+00:00", -0.25},
  };
  for (const auto& c : cases) {
    // The comparison allows four units in the last place, just under a microsecond near 1.77e9,
    // since a fraction such as .1 has no exact double.
    EXPECT_DOUBLE_EQ(parse_iso_datetime(c.text), c.seconds) << c.text;
  }
}

// Most texts sit close to a valid one: the offset +24:00 is one microsecond past the largest read
// above, and 2025 has neither a 29 February nor a week 53.
TEST(IsoTime, RefusesWhatIsNoDateTime) {
  const char* const cases[] = {
      "",
      "yesterday",
      "2025-12-15T11:10:12+24:00",
      "2025-12-15T24:00+00:00",
      "2025-02-29T00:00+00:00",
      "2025-W53T00:00+00:00",
      "2025-12-15T11:1+00:00",
      "2025-12-15T11:10:12Z+00",
      "0000-01-01T00:00+00:00",
      "2025-12-15T11:10:12 ",
      "2025-1215T11:10+00:00",
      "2025-12-15T11:10:12.5.5+00:00",
      "2025-13-01",
      " 2025-12-15",
      "2025-12-15T",
      "2025-12-15T11:10:60+00:00",
  };
  for (const char* text : cases) {
    EXPECT_THROW(parse_iso_datetime(text), poolsift::ValueError) << text;
  }
}

// Rounding to whole microseconds comes before the choice of form: 12.0000005 rounds to no
// microseconds and loses its fraction, 12.0000014 keeps .000001.
TEST(IsoTime, WritesUtcWithMicrosecondsOnlyWhenThereAreAny) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "1970-01-01T00:00:00+00:00"},
      {1765797012.5, "2025-12-15T11:10:12.500000+00:00"},
      {1765797012.0000005, "2025-12-15T11:10:12+00:00"},
      {1765797012.0000014, "2025-12-15T11:10:12.000001+00:00"},
      {1765797012.9999995, "2025-12-15T11:10:13+00:00"},  // rounds up into the next second
      {-0.25, "1969-12-31T23:59:59.750000+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso_utc(c.seconds), c.text) << c.seconds;
  // 1e12 seconds is more than 31,000 years after 1970, beyond a four-digit year.
  EXPECT_THROW(format_iso_utc(1e12), poolsift::ValueError);
}

}  // namespace
