#pragma once
// ISO-8601 date-times: reading the creation times of pool lists and writing the
// UTC times of scan results.
#include <string>
#include <string_view>

namespace poolsift::detail {

// Seconds since the Unix epoch of an ISO-8601 date and time: YYYY-MM-DD (or
// YYYYMMDD, YYYY-Www[-D], YYYYWww[D]), then optionally any one separator
// character and HH[:MM[:SS[.fff[fff]]]] (or the same without colons), then
// optionally "Z" or an offset +-HH[:MM[:SS[.ffffff]]]. A time without an offset
// is local time by the system's time-zone rules. Anything else is ValueError.
double parse_iso_datetime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" for a time in seconds since the Unix
// epoch, rounded to the nearest microsecond (ties to even); the fraction is
// written only when it is not zero. ValueError outside the years 1..9999.
std::string format_iso_utc(double seconds);

}  // namespace poolsift::detail
