#pragma once
// What changed in the five best from one round of a watch to the next. A row is
// the same token when its address is the same.
#include <cstddef>
#include <optional>
#include <poolsift/scanner.hpp>
#include <string>
#include <vector>

namespace poolsift_scan {

struct RowChange {
  bool is_new = false;                   // not among the best of the round before
  int moved = 0;                         // places up (positive) or down (negative)
  std::optional<std::string> old_score;  // the score before, when it differs
};

struct DroppedRow {
  std::string symbol;
  std::size_t rank = 0;  // its place in the round before, from 1
  std::string score;
};

struct RoundChanges {
  std::vector<RowChange> rows;      // one per row of the new round, in its order
  std::vector<DroppedRow> dropped;  // rows of the round before that are gone, in its order
};

RoundChanges compare_rounds(const poolsift::ScanResult& before, const poolsift::ScanResult& now);

// The row's mark in plain text: "new", "up 2", "down 1, score 97 -> 98.5"; empty
// when nothing changed. `score` is the row's score now.
std::string mark_text(const RowChange& change, const std::string& score);

}  // namespace poolsift_scan
