#pragma once
// The result on standard output: the readable table, with the marks of a watch,
// or one JSON line.
#include <cstddef>
#include <optional>
#include <ostream>
#include <poolsift/scanner.hpp>
#include <string>

#include "round_changes.hpp"

namespace poolsift_scan {

// A round of a watch: its number from 1 and when it started (seconds since the
// Unix epoch, on the scan's clock).
struct Round {
  int number = 1;
  double started_at = 0;
};

// "2025-12-22T11:10:12.345678+00:00", the fraction only when there is one (the
// form of the rows' own times).
std::string iso_utc(double seconds);

// "round 2, 2025-12-22 11:25:12 UTC"
std::string round_heading(const Round& round);

// The table of the five best and the counts. With `changes` (a watch's round
// after the first) each row that changed ends in its mark and the rows that
// dropped out follow the table; `colour` colours the marks. A `fit` above 0 is
// the width in columns the table must keep to: the source link, then the
// ranges (shortened first), then the dex give way, and a line below the table
// names what was left out; 0 keeps every column.
void print_table(std::ostream& out, const poolsift::ScanResult& result,
                 const RoundChanges* changes = nullptr, bool colour = false, std::size_t fit = 0);

// The result as one line, exactly as the library writes it; a watch's round
// adds "round" and "started_at" after the other keys.
void print_json(std::ostream& out, const poolsift::ScanResult& result,
                const std::optional<Round>& round = std::nullopt);

}  // namespace poolsift_scan
