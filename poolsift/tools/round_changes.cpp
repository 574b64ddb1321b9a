/*
 * Compares the ranked rows of two scans and words the difference for the table. compare_rounds
 * lets each new row claim at most one old row with the same address, so old rows left unclaimed
 * have dropped out; mark_text then turns one of the resulting RowChange entries into text.
 */
#include "round_changes.hpp"

#include <cmath>
#include <string_view>

#include "row_values.hpp"

namespace poolsift_scan {
namespace {

using poolsift::Value;

std::string field(const poolsift::CandidateRow& row, std::string_view key) {
  const Value* v = row.find(key);
  return v ? cell_text(*v) : "";
}

// Scores are compared as numbers: the integer 90 and the double 90.0 are the same score.
bool same_score(const poolsift::CandidateRow& a, const poolsift::CandidateRow& b) {
  const double x = number_in(a, "score"), y = number_in(b, "score");
  // NaN never equals itself, so two rows without a score would count as changed; their texts are
  // compared instead.
  if (std::isnan(x) || std::isnan(y)) return field(a, "score") == field(b, "score");
  return x == y;
}

}  // namespace

RoundChanges compare_rounds(const poolsift::ScanResult& before, const poolsift::ScanResult& now) {
  RoundChanges changes;
  std::vector<bool> kept(before.ranked.size(), false);
  for (std::size_t i = 0; i < now.ranked.size(); ++i) {
    const std::string address = field(now.ranked[i], "address");
    RowChange change;
    change.is_new = true;
    for (std::size_t j = 0; j < before.ranked.size(); ++j) {
      // Skipping claimed rows pairs duplicate addresses off one to one, and likewise rows without
      // an address, which all read as "".
      if (kept[j] || field(before.ranked[j], "address") != address) continue;
      kept[j] = true;
      change.is_new = false;
      // From index 3 to index 1 gives 3 - 1 = 2, two places up.
      change.moved = static_cast<int>(j) - static_cast<int>(i);
      if (!same_score(before.ranked[j], now.ranked[i]))
        change.old_score = field(before.ranked[j], "score");
      break;
    }
    changes.rows.push_back(std::move(change));
  }
  for (std::size_t j = 0; j < before.ranked.size(); ++j) {
    if (kept[j]) continue;
    changes.dropped.push_back(
        {field(before.ranked[j], "symbol"), j + 1, field(before.ranked[j], "score")});
  }
  return changes;
}

std::string mark_text(const RowChange& change, const std::string& score) {
  if (change.is_new) return "new";
  std::string out;
  if (change.moved > 0) out = "up " + std::to_string(change.moved);
  if (change.moved < 0) out = "down " + std::to_string(-change.moved);
  if (change.old_score) {
    if (!out.empty()) out += ", ";
    out += "score " + *change.old_score + " -> " + score;
  }
  return out;
}

}  // namespace poolsift_scan
