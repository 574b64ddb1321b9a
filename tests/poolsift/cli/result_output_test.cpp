// The table on a terminal of a given width: which columns give way, in what
// order, and the line that names them. The rows are the sample recording's.
#include "result_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <poolsift/poolsift.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The transport and the clock both come from the opened recording rather than from the network and
// the system clock, because the tests below compare exact widths, digits and counts. Progress
// messages are dropped.
poolsift::ScanResult sample_result() {
  poolsift::Replay replay = poolsift::open_cassette(POOLSIFT_SAMPLE_SCAN);
  poolsift::Scanner scanner([](const std::string&) {},
                            poolsift::ScannerOptions{replay.transport, replay.clock});
  return scanner.scan();
}

// A closing newline adds no empty entry, so back() is the last printed line, while blank lines
// inside the text keep their place and their index.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Characters, not bytes.
std::size_t width(const std::string& s) {
  // In UTF-8 each byte after the first of a character has the form 10xxxxxx, so masking with 0xC0
  // gives 0x80 and it is not counted: the bytes C3 A9 count as one.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The heading's column names, split at the runs of two or more blanks.
std::vector<std::string> columns_of(const std::string& heading) {
  // A single blank belongs to a name: "tax buy/sell  dex" gives "tax buy/sell" and "dex". Two
  // columns only one blank apart would be read as one.
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < heading.size()) {
    std::size_t gap = heading.find("  ", at);
    // The last name has no run of blanks after it, so it reaches to the end of the heading.
    if (gap == std::string::npos) gap = heading.size();
    names.push_back(heading.substr(at, gap - at));
    at = heading.find_first_not_of(' ', gap);
    if (at == std::string::npos) break;
  }
  return names;
}

const std::vector<std::string> ALL = {"#",          "symbol",     "score",        "liquidity",
                                      "volume 24h", "buys/sells", "tax buy/sell", "24 h range",
                                      "7 d range",  "dex",        "source"};
const std::vector<std::string> CORE = {"#",          "symbol",     "score",       "liquidity",
                                       "volume 24h", "buys/sells", "tax buy/sell"};

std::vector<std::string> with(std::vector<std::string> names,
                              const std::vector<std::string>& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

TEST(ResultTable, ColumnsGiveWayToTheWidth) {
  struct Case {
    const char* name;
    // Zero stands for no limit.
    std::size_t fit;
    std::vector<std::string> columns;
    const char* left_out;  // the line below the table, or null for none
    bool short_ranges;     // MOSS's 24 h range as it shows
  };
  // The link takes 77 of the 206 columns, so at 205 the table drops straight to 129, and 160 gives
  // the same table as 205 and 129.
  const std::vector<Case> cases = {
      {"no width: every column, as in a pipe", 0, ALL, nullptr, false},
      {"exactly as wide as the whole table", 206, ALL, nullptr, false},
      {"one column short: the link goes", 205, with(CORE, {"24 h range", "7 d range", "dex"}),
       "left out: source (--wide shows it)", false},
      {"exactly as wide as the table without the link", 129,
       with(CORE, {"24 h range", "7 d range", "dex"}), "left out: source (--wide shows it)", false},
      {"the ranges are shortened before they go", 128,
       with(CORE, {"24 h range", "7 d range", "dex"}), "left out: source (--wide shows it)", true},
      {"160 columns", 160, with(CORE, {"24 h range", "7 d range", "dex"}),
       "left out: source (--wide shows it)", false},
      {"the 24 hours go before the seven days", 118, with(CORE, {"7 d range", "dex"}),
       "left out: source, 24 h range (--wide shows them)", true},
      {"both ranges go", 100, with(CORE, {"dex"}),
       "left out: source, 24 h range, 7 d range (--wide shows them)", true},
      {"80 columns: the dex goes last", 80, CORE,
       "left out: source, 24 h range, 7 d range, dex (--wide shows them)", true},
  };
  const poolsift::ScanResult result = sample_result();
  // The line numbers used below rest on five rows: heading at 0, rows at 1 to 5, the left-out line
  // or a blank at 6.
  ASSERT_EQ(result.ranked.size(), 5u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    poolsift_scan::print_table(out, result, nullptr, false, c.fit);
    const std::vector<std::string> lines = lines_of(out.str());
    ASSERT_GE(lines.size(), 8u);
    EXPECT_THAT(columns_of(lines[0]), ::testing::ElementsAreArray(c.columns));
    // Seven lines are held to the width, the one naming the left-out columns included.
    for (std::size_t i = 0; c.fit > 0 && i < 7; ++i) {
      EXPECT_LE(width(lines[i]), c.fit) << lines[i];
    }
    if (c.fit == 0 || c.fit == 206) {
      // 137 is the 129 of the table without the link, two blanks and the six letters of "source";
      // the links in the rows reach on to 206.
      EXPECT_EQ(width(lines[0]), 137u);  // the heading as always
    }
    // The rows, then the line naming what was left out, then a blank line.
    EXPECT_EQ(lines[6], c.left_out ? c.left_out : "");
    const bool ranges_shown =
        std::find(c.columns.begin(), c.columns.end(), "7 d range") != c.columns.end();
    // At 118 the 24 h column is gone but this check still runs, so the text must then stand in a
    // column that is left.
    if (ranges_shown) {
      EXPECT_THAT(lines[3], ::testing::HasSubstr(c.short_ranges ? "0.00067-0.000869"
                                                                : "0.0006696 - 0.000869"));
    }
    EXPECT_EQ(lines.back(), "examined 16, skipped 9, passed 7 (the best 5 shown)");
  }
}

// A watch's marks follow the last column and count in the width.
TEST(ResultTable, TheMarksOfAWatchCountInTheWidth) {
  const poolsift::ScanResult result = sample_result();
  poolsift::ScanResult before = result;
  std::swap(before.ranked[0], before.ranked[1]);  // WAVE and QUILL change places
  const poolsift_scan::RoundChanges changes = poolsift_scan::compare_rounds(before, result);
  // At 135 the table without the link fits by itself, but "  down 1" adds eight to its 129, up to
  // 137, so something has to give way.
  for (std::size_t fit : {80u, 100u, 135u, 160u}) {
    SCOPED_TRACE(fit);
    std::ostringstream out;
    poolsift_scan::print_table(out, result, &changes, false, fit);
    const std::vector<std::string> lines = lines_of(out.str());
    for (std::size_t i = 0; i < 6; ++i) EXPECT_LE(width(lines[i]), fit) << lines[i];
    EXPECT_THAT(lines[1], ::testing::EndsWith("  up 1"));
    EXPECT_THAT(lines[2], ::testing::EndsWith("  down 1"));
  }
}

}  // namespace
