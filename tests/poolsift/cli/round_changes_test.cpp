// The marks of a watch: each case is two rounds of five best and what the
// second shows against the first.
#include "round_changes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "row_values.hpp"

namespace {

using poolsift::Value;

// The score is a Value rather than a double, so a case can hold the integer 90 in one round and
// 90.0 in the other and show that they count as equal.
struct Row {
  const char* symbol;
  Value score;
};

// Rows that differ in symbol only; the address (the token) follows the symbol.
poolsift::ScanResult round_of(const std::vector<Row>& rows) {
  poolsift::ScanResult result;
  for (const Row& r : rows) {
    poolsift::CandidateRow row;
    row.set("symbol", r.symbol);
    row.set("address", std::string("0x") + r.symbol);
    row.set("score", r.score);
    result.ranked.push_back(std::move(row));
  }
  return result;
}

TEST(RoundChanges, MarkEachRowAgainstTheRoundBefore) {
  struct Case {
    const char* name;
    std::vector<Row> before, now;
    std::vector<std::string> marks;    // one per row of `now`
    std::vector<std::string> dropped;  // "symbol #rank score"
  };
  // Ranks count from 1 and a move is the old rank minus the new. In "moved and rescored" C goes
  // from 3 to 1, so "up 2", and its score follows after a comma. A row pushed down by a newcomer
  // is marked as moved even with its score unchanged, as B is when D enters at rank 2.
  const std::vector<Case> cases = {
      {"nothing changed", {{"A", 100}, {"B", 97.5}}, {{"A", 100}, {"B", 97.5}}, {"", ""}, {}},
      {"a new row takes the place of one that dropped out",
       {{"A", 100}, {"B", 97.5}, {"C", 95}},
       {{"A", 100}, {"D", 96}, {"B", 97.5}},
       {"", "new", "down 1"},
       {"C #3 95"}},
      {"two rows change places",
       {{"A", 100}, {"B", 100}},
       {{"B", 100}, {"A", 100}},
       {"up 1", "down 1"},
       {}},
      {"a score changes in place", {{"A", 98.5}}, {{"A", 99.5}}, {"score 98.5 -> 99.5"}, {}},
      {"the integer 90 is the score 90.0", {{"A", 90}}, {{"A", 90.0}}, {""}, {}},
      {"moved and rescored",
       {{"A", 100}, {"B", 98}, {"C", 97}},
       {{"C", 99}, {"A", 100}, {"B", 98}},
       {"up 2, score 97 -> 99", "down 1", "down 1"},
       {}},
      {"every row dropped out", {{"A", 100}, {"B", 95.5}}, {}, {}, {"A #1 100", "B #2 95.5"}},
      {"after a round without rows all are new", {}, {{"A", 100}, {"B", 91}}, {"new", "new"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const poolsift::ScanResult before = round_of(c.before), now = round_of(c.now);
    const poolsift_scan::RoundChanges changes = poolsift_scan::compare_rounds(before, now);
    // The loop below indexes now.ranked by the position in changes.rows, so a difference in size
    // has to stop the test here.
    ASSERT_EQ(changes.rows.size(), now.ranked.size());
    std::vector<std::string> marks, dropped;
    for (std::size_t i = 0; i < changes.rows.size(); ++i) {
      // Only the new score is passed in as text; the old one in "score 98.5 -> 99.5" has to come
      // from the change itself.
      const std::string score = poolsift_scan::cell_text(now.ranked[i].at("score"));
      marks.push_back(poolsift_scan::mark_text(changes.rows[i], score));
    }
    // The rank is the one held in the round before: C, third of three, gives "C #3 95".
    for (const auto& gone : changes.dropped)
      dropped.push_back(gone.symbol + " #" + std::to_string(gone.rank) + " " + gone.score);
    // Order and length count as well as content, so an empty expected list demands an empty
    // result.
    EXPECT_THAT(marks, ::testing::ElementsAreArray(c.marks));
    EXPECT_THAT(dropped, ::testing::ElementsAreArray(c.dropped));
  }
}

}  // namespace
