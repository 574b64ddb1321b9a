/*
 * Checks the dynamic Value type, the Record it can hold and the error classes that lookups and
 * conversions throw. Tables pair an input with its expected result; failures go through
 * kind_of_failure, which turns a thrown error into the name of its kind, so that errors and
 * successes fit one table. The integer tests cover parsing, rounding to double and comparison, and
 * require exact digits beyond 64 bits. The Record tests cover key order, independent copies and
 * the index of a large record. The tests share no state, so their order does not matter.
 */
#include "poolsift/value.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "poolsift/errors.hpp"

using namespace poolsift;

namespace {

Value record_of(std::initializer_list<Record::Entry> entries) { return Value(Record(entries)); }

// Runs f and gives the kind of the Error it throws, or "none" when it returns normally. An
// exception of another type is not caught here and fails the calling test.
std::string kind_of_failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind();
  }
  return "none";
}

}  // namespace

TEST(Value, TruthTest) {
  struct Case {
    Value value;
    bool truthy;
  };
  // Truth follows emptiness and zero, not content: the text "0" is true, as is a list holding only
  // null, while -0 is false both as a double and as an integer.
  const Case cases[] = {
      {Value(), false},
      {Value(false), false},
      {Value(true), true},
      {Value(0), false},
      {Value(-3), true},
      {Value(0.0), false},
      {Value(-0.0), false},
      {Value(0.5), true},
      {Value(""), false},
      {Value("0"), true},
      {Value(List{}), false},
      {Value(List{Value()}), true},
      {Value(Record{}), false},
      {record_of({{"a", Value()}}), true},
      {Value::integer("-0"), false},
      {Value::integer(std::string(30, '9')), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.truthy(), c.truthy) << to_json(c.value);
}

TEST(Value, LookupErrorKinds) {
  const Value rec = record_of({{"address", Value("0xabc")}});
  const Value list = Value(List{Value(1), Value(2)});
  struct Case {
    const char* what;
    // The lambdas hold rec and list by reference and run later, in the loop, so both must outlive
    // the table.
    std::function<void()> lookup;
    const char* kind;
  };
  // The kind depends on the operation as well as on the value: a missing key is a KeyError with []
  // but no error with get, and null gives TypeError with [] but AttributeError with get. An index
  // on a record gives KeyError, not IndexError.
  const Case cases[] = {
      {"record key present", [&] { (void)rec["address"]; }, "none"},
      {"record key absent", [&] { (void)rec["symbol"]; }, "KeyError"},
      {"key on list", [&] { (void)list["address"]; }, "TypeError"},
      {"key on null", [&] { (void)Value()["address"]; }, "TypeError"},
      {"key on text", [&] { (void)Value("x")["address"]; }, "TypeError"},
      {"index in list", [&] { (void)list[1]; }, "none"},
      {"index past list", [&] { (void)list[2]; }, "IndexError"},
      {"index on record", [&] { (void)rec[0]; }, "KeyError"},
      {"index on null", [&] { (void)Value()[0]; }, "TypeError"},
      {"index on number", [&] { (void)Value(3.5)[0]; }, "TypeError"},
      {"get on record", [&] { (void)rec.get("symbol"); }, "none"},
      {"get on null", [&] { (void)Value().get("symbol"); }, "AttributeError"},
      {"get on list", [&] { (void)list.get("symbol"); }, "AttributeError"},
      {"text as list", [&] { (void)Value("x").as_list(); }, "TypeError"},
      {"big integer as int64", [&] { (void)Value::integer(std::string(20, '9')).as_int64(); },
       "OverflowError"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of_failure(c.lookup), c.kind) << c.what;
  // The "none" row shows only that get does not throw; the absent key must also come back as null.
  EXPECT_TRUE(rec.get("symbol").is_null());
  try {
    (void)rec["symbol"];
  } catch (const KeyError& e) {
    // The message is the key in single quotes. That the lookup throws at all is checked by the
    // absent key row above.
    EXPECT_STREQ(e.what(), "'symbol'");
  }
}

TEST(Value, ErrorKindsAndTheirHandlers) {
  struct Case {
    std::function<void()> raise;
    const char* kind;
    // Whether a handler for that class catches the error: HTTPError is both a URLError and an
    // OSError, JSONDecodeError is a ValueError, and OverflowError is none of the three.
    bool is_value_error, is_os_error, is_url_error;
  };
  const Case cases[] = {
      {[] { throw ValueError("v"); }, "ValueError", true, false, false},
      {[] { throw JSONDecodeError("j", 3); }, "JSONDecodeError", true, false, false},
      {[] { throw TypeError("t"); }, "TypeError", false, false, false},
      {[] { throw KeyError("k"); }, "KeyError", false, false, false},
      {[] { throw IndexError("i"); }, "IndexError", false, false, false},
      {[] { throw AttributeError("a"); }, "AttributeError", false, false, false},
      {[] { throw OverflowError("o"); }, "OverflowError", false, false, false},
      {[] { throw OSError("o"); }, "OSError", false, true, false},
      {[] { throw TimeoutError("t"); }, "TimeoutError", false, true, false},
      {[] { throw URLError("u"); }, "URLError", false, true, true},
      {[] { throw HTTPError(503, {}, "h"); }, "HTTPError", false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of_failure(c.raise), c.kind);
    // The tag is passed only for its type, which decltype puts into the catch clause. Each call
    // raises the error afresh. A handler also matches derived classes, so TimeoutError is caught
    // as OSError; the catch-all turns a mismatch into false.
    const auto caught_as = [&](auto tag) {
      try {
        c.raise();
      } catch (const decltype(tag)&) {
        return true;
      } catch (...) {
      }
      return false;
    };
    EXPECT_EQ(caught_as(ValueError("")), c.is_value_error) << c.kind;
    EXPECT_EQ(caught_as(OSError("")), c.is_os_error) << c.kind;
    EXPECT_EQ(caught_as(URLError("")), c.is_url_error) << c.kind;
  }
}

TEST(Value, IntegersOfAnySize) {
  struct Case {
    const char* text;
    bool fits;
    const char* digits;
  };
  // The int64 limits and their neighbours one step beyond. Text is normalized (007 becomes 7, -0
  // becomes 0), and a number that does not fit keeps its exact digits and stays of kind integer.
  const Case cases[] = {
      {"0", true, "0"},
      {"-0", true, "0"},
      {"007", true, "7"},
      {"9223372036854775807", true, "9223372036854775807"},
      {"-9223372036854775808", true, "-9223372036854775808"},
      {"9223372036854775808", false, "9223372036854775808"},
      {"-9223372036854775809", false, "-9223372036854775809"},
  };
  for (const auto& c : cases) {
    const Value v = Value::integer(c.text);
    EXPECT_EQ(v.kind(), Value::Kind::integer);
    EXPECT_EQ(v.fits_int64(), c.fits) << c.text;
    EXPECT_EQ(v.integer_text(), c.digits);
  }
  // 12a must be refused whole, not read as 12, and empty text is not zero.
  EXPECT_EQ(kind_of_failure([] { (void)Value::integer("12a"); }), "ValueError");
  EXPECT_EQ(kind_of_failure([] { (void)Value::integer(""); }), "ValueError");
}

TEST(Value, IntegerToDoubleRoundsCorrectly) {
  struct Case {
    std::string digits;
    double expected;
  };
  // From 2^53 = 9007199254740992 on, doubles are 2 apart, so 9007199254740993 lies midway between
  // two of them and goes to the one with the even significand, while 9007199254740995 goes up. The
  // next two rows are 2^64 + 1 and -(2^65 + 1), whose last 1 is rounded away.
  const Case cases[] = {
      {"9007199254740993", 9007199254740992.0},  // tie: to even
      {"9007199254740995", 9007199254740996.0},  // tie: to even, upwards
      {"18446744073709551617", 18446744073709551616.0},
      {"-36893488147419103233", -36893488147419103232.0},
      // the largest double, and just below the midpoint above it
      {"17976931348623157" + std::string(292, '0'), 1.7976931348623157e308},
      {"1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179"
       "77587"
       "2070963302864166928879109465555478519404026306574886715058206819089020007083836762738548458"
       "17711"
       "5317644757302700698555713669596228429148198608349364752927190741684443655107043427115596995"
       "08093"
       "042880177904174497791",
       1.7976931348623157e308},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Value::integer(c.digits).integer_to_double(), c.expected) << c.digits;
  // the midpoint itself rounds to even, which is beyond the range
  const std::string midpoint =
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
      "7587"
      "20709633028641669288791094655554785194040263065748867150582068190890200070838367627385484581"
      "7711"
      "53176447573027006985557136695962284291481986083493647529271907416844436551070434271155969950"
      "8093"
      "042880177904174497792";
  // Only the last digit differs from the table's last row, 2 against 1, so a conversion that
  // ignored the low digits would get one of the two wrong.
  EXPECT_EQ(kind_of_failure([&] { (void)Value::integer(midpoint).integer_to_double(); }),
            "OverflowError");
  // Overflow by size alone: 400 digits against the 309 of the largest double.
  EXPECT_EQ(
      kind_of_failure([] { (void)Value::integer(std::string(400, '7')).integer_to_double(); }),
      "OverflowError");
}

TEST(Value, EqualityAcrossIntegerAndDouble) {
  struct Case {
    Value a, b;
    bool equal;
  };
  // Integer and double compare by exact value, not after a conversion: 9007199254740993 would
  // round to 9007199254740992.0 and look equal. 1267650600228229401496703205376 is 2^100, which a
  // double holds exactly. Records compare without regard to key order, and true does not equal 1.
  const Case cases[] = {
      {Value(3), Value(3.0), true},
      {Value(3), Value(3.5), false},
      {Value(0), Value(-0.0), true},
      {Value::integer("9007199254740993"), Value(9007199254740992.0), false},
      {Value::integer("1" + std::string(30, '0')), Value(1e30),
       false},  // 1e30 is not exactly 10^30
      {Value::integer("1267650600228229401496703205376"), Value(1267650600228229401496703205376.0),
       true},
      {Value(true), Value(1), false},
      {Value("a"), Value("a"), true},
      {record_of({{"a", Value(1)}, {"b", Value(2)}}), record_of({{"b", Value(2)}, {"a", Value(1)}}),
       true},
      {record_of({{"a", Value(1)}}), record_of({{"a", Value(2)}}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.a == c.b, c.equal) << to_json(c.a) << " vs " << to_json(c.b);
}

TEST(Record, KeepsInsertionOrderAndReplacesInPlace) {
  Record r;
  r.set("b", Value(1));
  r.set("a", Value(2));
  r.set("c", Value(3));
  // Setting a again must leave it between b and c, not move it to the end.
  r.set("a", Value(20));
  std::string order;
  for (const auto& [key, value] : r) order += key + "=" + to_json(value) + ";";
  EXPECT_EQ(order, "b=1;a=20;c=3;");
}

TEST(Record, DeepCopyIsIndependent) {
  Value original = record_of({{"inner", Value(List{Value(1)})}});
  Value copy = original;
  // The change is made two levels down, in the list inside the record, so a copy that shared its
  // inner parts would alter original too.
  copy.as_record().at("inner").as_list().push_back(Value(2));
  EXPECT_EQ(to_json(original), R"({"inner":[1]})");
  EXPECT_EQ(to_json(copy), R"({"inner":[1,2]})");
}

TEST(Record, LargeRecordIndexSurvivesGrowthCopyAndMove) {
  // Past the linear-scan size the record keeps a hash index; it must stay right
  // while the entries reallocate, after a replacement, a copy and a move.
  Record r;
  constexpr int N = 5000;
  for (int i = 0; i < N; ++i) r.set("k" + std::to_string(i), Value(i));
  r.set("k17", Value(-17));
  // The copy has to come before the move, which leaves r unfit to copy from.
  Record copy = r;
  Record moved = std::move(r);
  for (const Record* rec : {&copy, &moved}) {
    // A size of exactly N also shows that setting k17 a second time added no entry.
    ASSERT_EQ(rec->size(), static_cast<std::size_t>(N));
    for (int i = 0; i < N; i += 7) {
      const Value* v = rec->find("k" + std::to_string(i));
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(v->as_int64(), i == 17 ? -17 : i);
    }
    EXPECT_EQ(rec->find("k" + std::to_string(N)), nullptr);
  }
  // Both records came from r; a key added to one must not show up through the other.
  copy.set("k" + std::to_string(N), Value(1));
  EXPECT_TRUE(copy.contains("k" + std::to_string(N)));
  EXPECT_FALSE(moved.contains("k" + std::to_string(N)));
}
