/*
 * Checks how ranges reduces hourly candle rows to the lowest low and highest high of the last 24
 * hours and of the last 168. The tests start from one complete history, change or add a few rows,
 * and call ranges with a fixed clock. Accepted cases compare the four prices and the end of the
 * period; refused cases compare the error kind and often the message. The complete history is
 * built so that its weekly extremes lie outside the last day, which keeps the two spans
 * distinguishable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"
#include "white_space.hpp"

using namespace poolsift;

namespace {

// Divisible by 3600 (472222 hours), so NOW, 0.75 s later, rounds down to H and the hour starting
// at H is still in progress.
constexpr std::int64_t H = 1699999200;  // an hour start
const double NOW = H + 0.75;
const std::string BAD_CANDLE = "کندل نامعتبر";
const std::string INCOMPLETE = "داده کامل ۱۶۸ ساعت گذشته موجود نیست";

// Index 0 is the time, 2 the high and 3 the low. The other prices are fixed at 1.0, below most
// lows in the history, which is accepted all the same: ranges does not hold them against high and
// low.
Value row(Value ts, Value high, Value low) {
  return Value(
      List{std::move(ts), Value(1.0), std::move(high), std::move(low), Value(1.0), Value(10.0)});
}

// The 168 hours before H. Hour k (k = 0 the oldest) has low 100 + k and high
// 200 + k, except the oldest hour with the week's lowest low and the hour 25
// hours back with the week's highest high, both outside the last 24 hours.
List history() {
  List rows;
  // Hour k starts at H - 604800 + 3600 * k, so k = 167 starts at H - 3600 and k = 144 at H -
  // 86400. The last day is therefore k = 144 to 167, with lowest low 244 and highest high 367.
  for (int k = 0; k < 168; ++k) {
    const double low = k == 0 ? 1.0 : 100.0 + k;
    const double high = k == 143 ? 1000.0 : 200.0 + k;
    rows.push_back(
        row(Value(static_cast<long long>(H - 604800 + 3600 * k)), Value(high), Value(low)));
  }
  return rows;
}

// Takes the list by value, so the caller's rows stay as they were and can serve several cases. The
// extra rows go last, which matters when they repeat an hour.
List plus(List rows, std::initializer_list<Value> extra) {
  for (const auto& r : extra) rows.push_back(r);
  return rows;
}

// std::int64_t is long on some platforms and long long on others; the cast gives Value the same
// type on both.
long long at(std::int64_t t) { return static_cast<long long>(t); }

}  // namespace

TEST(Ranges, CompleteHistory) {
  struct Case {
    const char* what;
    List rows;
    double lo24, hi24, lo7, hi7;
  };
  List reordered = history();
  std::swap(reordered[3], reordered[150]);
  List repeated = history();
  // Index 160 is the hour at H - 8 * 3600. The later row must replace this one, not merge with it:
  // a merge would give a low of 0.5 where 50 is expected for the day.
  repeated[160] = row(Value(at(H - 8 * 3600)), Value(2.0), Value(0.5));
  repeated.push_back(
      row(Value(at(H - 8 * 3600)), Value(5000.0), Value(50.0)));  // the later row counts
  List as_doubles_and_texts;
  for (const Value& r : history()) {
    const double t = static_cast<double>(r[0].as_int64());
    // H is a multiple of 7200, so hours with even k become texts with a space on both sides and
    // the odd ones doubles. Both forms must land on the same hour grid for the week to be
    // complete.
    as_doubles_and_texts.push_back(
        row(r[0].as_int64() % 7200 ? Value(t) : Value(" " + std::to_string(r[0].as_int64()) + " "),
            Value(to_json(r[2])), Value(to_json(r[3]))));
  }
  // Rows outside the period need only a readable time: their prices may be negative, null or
  // absent. A text row is indexed like a list, so "7abc" has the time "7".
  const Case cases[] = {
      {"the 168 hours", history(), 244.0, 367.0, 1.0, 1000.0},
      {"row order does not matter", reordered, 244.0, 367.0, 1.0, 1000.0},
      {"hour in progress ignored, even with low 0",
       plus(history(), {row(Value(at(H)), Value(9999.0), Value(0))}), 244.0, 367.0, 1.0, 1000.0},
      {"older row with bad prices ignored",
       plus(history(), {row(Value(at(H - 604800 - 3600)), Value(-1), Value(0)),
                        row(Value(at(H - 604801)), Value(), Value())}),
       244.0, 367.0, 1.0, 1000.0},
      {"row too short outside the period", plus(history(), {Value(List{Value(at(H + 3600))})}),
       244.0, 367.0, 1.0, 1000.0},
      {"big integer time far outside",
       plus(history(), {Value(List{Value::integer(std::string(40, '9'))})}), 244.0, 367.0, 1.0,
       1000.0},
      {"a text row reads as its characters: time 7, long before", plus(history(), {Value("7abc")}),
       244.0, 367.0, 1.0, 1000.0},
      {"later row of a repeated hour counts", repeated, 50.0, 5000.0, 1.0, 5000.0},
      {"times as doubles and texts, prices as texts", as_doubles_and_texts, 244.0, 367.0, 1.0,
       1000.0},
  };
  for (const auto& c : cases) {
    const Ranges r = ranges(Value(c.rows), NOW);
    EXPECT_EQ(r.lo24, c.lo24) << c.what;
    EXPECT_EQ(r.hi24, c.hi24) << c.what;
    EXPECT_EQ(r.lo7, c.lo7) << c.what;
    EXPECT_EQ(r.hi7, c.hi7) << c.what;
    // The end is the start of the hour in progress and is itself not covered; the newest row
    // counted starts 3600 s earlier.
    EXPECT_EQ(r.end, H) << c.what;
  }
}

TEST(Ranges, DayBoundary) {
  // The row 86400 s before the end counts for both spans, the one an hour
  // earlier only for the week.
  List rows = history();
  // Its low 2.0 and high 900 must set the day's range. If row 143 slipped into the day, the result
  // would be 1.5 and 950 instead.
  rows[144] = row(Value(at(H - 86400)), Value(900.0), Value(2.0));
  // Replaces the row with the high of 1000, so 950 becomes the week's highest; the week's lowest
  // stays 1.0 from the oldest hour.
  rows[143] = row(Value(at(H - 90000)), Value(950.0), Value(1.5));
  const Ranges r = ranges(Value(rows), NOW);
  EXPECT_EQ(r.lo24, 2.0);
  EXPECT_EQ(r.hi24, 900.0);
  EXPECT_EQ(r.lo7, 1.0);
  EXPECT_EQ(r.hi7, 950.0);
}

TEST(Ranges, EndOfThePeriod) {
  struct Case {
    double now;
    std::int64_t end;
  };
  // The clock is rounded down, not toward zero: -0.5 belongs to the hour that began at -3600,
  // where truncation would give 0.
  const Case cases[] = {
      {static_cast<double>(H), H},
      {H + 3599.999, H},
      {std::nextafter(static_cast<double>(H), 0.0), H - 3600},  // one ulp below an hour start
      {-0.5, -3600},
      {0.0, 0},
  };
  for (const auto& c : cases) {
    // The rows cover exactly the week before the expected end, so an end one hour off would also
    // leave an hour missing and be refused.
    List rows;
    for (int k = 0; k < 168; ++k)
      rows.push_back(row(Value(at(c.end - 604800 + 3600 * k)), Value(2.0), Value(1.0)));
    EXPECT_EQ(ranges(Value(rows), c.now).end, c.end) << std::to_string(c.now);
  }
}

TEST(Ranges, Refusals) {
  struct Case {
    const char* what;
    Value candles;
    const char* kind;
    std::string message;  // empty: not checked
  };
  List missing = history();
  // Removes hour k = 100, leaving 167 rows.
  missing.erase(missing.begin() + 100);
  List zero_low = history();
  // The new row is built from the old one's time before it is assigned, so only high and low
  // change.
  zero_low[50] = row(zero_low[50][0], Value(1.0), Value(0));
  List high_below_low = history();
  high_below_low[50] = row(high_below_low[50][0], Value(1.0), Value(1.5));
  List equal = history();
  equal[50] = row(equal[50][0], Value(1.5), Value(1.5));
  // The cases show the order of checks. Times are read even for rows outside the period, so an old
  // row timed "abc" is refused. A bad price inside the period is reported before a gap, as with
  // the low of 0 added to the list that lacks an hour. A row at H - 1800 is refused although all
  // 168 hours are there, because it is off the hour grid.
  const Case cases[] = {
      {"one hour missing", Value(missing), "ValueError", INCOMPLETE},
      {"half past an hour",
       Value(plus(history(), {row(Value(at(H - 1800)), Value(2.0), Value(1.0))})), "ValueError",
       INCOMPLETE},
      {"empty list", Value(List{}), "ValueError", INCOMPLETE},
      {"low of zero", Value(zero_low), "ValueError", BAD_CANDLE},
      {"high below low", Value(high_below_low), "ValueError", BAD_CANDLE},
      {"bad candle before a gap",
       Value(plus(missing, {row(Value(at(H - 3600)), Value(1.0), Value(0))})), "ValueError",
       BAD_CANDLE},
      {"price refused by number",
       Value(plus(history(), {row(Value(at(H - 3600)), Value("abc"), Value(1.0))})), "ValueError",
       "could not convert string to float: 'abc'"},
      {"price negative",
       Value(plus(history(), {row(Value(at(H - 3600)), Value(-2.0), Value(1.0))})), "ValueError",
       "داده عددی نامعتبر"},
      {"price null", Value(plus(history(), {row(Value(at(H - 3600)), Value(), Value(1.0))})),
       "TypeError", ""},
      {"old time that is no number", Value(plus(history(), {row(Value("abc"), Value(), Value())})),
       "ValueError", "invalid literal for int() with base 10: 'abc'"},
      {"time with a point", Value(plus(history(), {row(Value("5.0"), Value(), Value())})),
       "ValueError", ""},
      {"time NaN", Value(plus(history(), {row(Value(std::nan("")), Value(), Value())})),
       "ValueError", ""},
      {"time infinite", Value(plus(history(), {row(Value(-HUGE_VAL), Value(), Value())})),
       "OverflowError", ""},
      {"time null", Value(plus(history(), {row(Value(), Value(), Value())})), "TypeError", ""},
      {"time a list", Value(plus(history(), {row(Value(List{}), Value(), Value())})), "TypeError",
       ""},
      {"candles null", Value(), "TypeError", ""},
      {"candles a number", Value(5), "TypeError", ""},
      {"row a number", Value(plus(history(), {Value(7)})), "TypeError", ""},
      {"row a boolean", Value(plus(history(), {Value(true)})), "TypeError", ""},
      {"row null", Value(plus(history(), {Value()})), "TypeError", ""},
      {"row a record", Value(plus(history(), {Value(Record{{"0", Value(1)}})})), "KeyError", ""},
      {"row empty", Value(plus(history(), {Value(List{})})), "IndexError", ""},
      {"text row starting with no digit", Value(plus(history(), {Value("x1")})), "ValueError", ""},
      {"empty text row", Value(plus(history(), {Value("")})), "IndexError", ""},
      {"row short inside the period",
       Value(plus(history(), {Value(List{Value(at(H - 3600)), Value(1.0), Value(2.0)})})),
       "IndexError", ""},
  };
  for (const auto& c : cases) {
    try {
      (void)ranges(c.candles, NOW);
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.what;
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message) << c.what;
      }
    }
  }
  // The counterpart of "high below low": 1.5 for both is allowed.
  EXPECT_NO_THROW((void)ranges(Value(equal), NOW)) << "high equal to low is valid";
}

// A candle time given as text may have Unicode white space around it; the
// information separators and zero-width characters are no white space.
TEST(Ranges, WhiteSpaceAroundATimeText) {
  using namespace white_space;
  const std::string oldest = std::to_string(H - 604800);
  // Only the oldest row gets the text as its time; its high and low are carried over. That row
  // holds the week's lowest low, so lo7 == 1.0 below shows it was read and counted.
  auto with_time = [](const std::string& text) {
    List rows = history();
    rows[0] = row(Value(text), rows[0][2], rows[0][3]);
    return Value(std::move(rows));
  };
  for (const char32_t c : SPACES) {
    const std::string s = utf8(c);
    for (const std::string& text : {s + oldest, oldest + s}) {
      EXPECT_NO_THROW(EXPECT_EQ(ranges(with_time(text), NOW).lo7, 1.0) << hex(c)) << hex(c);
    }
  }
  for (const char32_t c : NOT_SPACES) {
    const std::string s = utf8(c);
    // The time is read as an integer, so the message differs from the one for prices; it too
    // quotes the text with the refused character still in it.
    for (const std::string& text : {s + oldest, oldest + s}) {
      try {
        (void)ranges(with_time(text), NOW);
        ADD_FAILURE() << "accepted " << hex(c);
      } catch (const Error& e) {
        EXPECT_STREQ(e.kind(), "ValueError") << hex(c);
        EXPECT_EQ(e.what(), "invalid literal for int() with base 10: " + quoted(text)) << hex(c);
      }
    }
  }
}
