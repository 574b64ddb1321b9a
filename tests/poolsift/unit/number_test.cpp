/*
 * Checks how number turns a JSON value into a finite, non-negative double, and which error it
 * raises otherwise. Accepted and refused values are listed in tables, and a separate test puts
 * Unicode characters around a number to tell white space from look-alikes. Refusals are caught as
 * the base Error and told apart by kind() and, where listed, by the full message. The last test
 * pins the shape of the base URL and some positions in the flag list.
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
// The message for a value that does convert but is NaN, infinite or negative; text such as "abc"
// that does not convert gets the conversion's message instead.
const std::string INVALID = "داده عددی نامعتبر";
}

// Expected values are compared exactly. An underscore is allowed only between two digits, so
// "1_0.2_5e1_0" is 10.25e10 while "1_.5" is refused below. The integer 9007199254740993 has no
// exact double and rounds to the even neighbour, ...992.
TEST(Number, AcceptedValues) {
  struct Case {
    Value value;
    double expected;
  };
  const Case cases[] = {
      {Value("12.5"), 12.5},
      {Value(" 7 "), 7.0},
      {Value("\t\n7\r\f\v"), 7.0},
      {Value("\xC2\xA0"
             "7\xE3\x80\x80"),
       7.0},  // no-break space, ideographic space
      {Value("0"), 0.0},
      {Value(".5"), 0.5},
      {Value("5."), 5.0},
      {Value("1e3"), 1000.0},
      {Value("1E+3"), 1000.0},
      {Value("+2.5e-1"), 0.25},
      {Value("1_000"), 1000.0},
      {Value("1_0.2_5e1_0"), 10.25e10},
      {Value("۱۲"), 12.0},     // Persian digits
      {Value("١٢.٥"), 12.5},   // Arabic-Indic digits
      {Value("１２"), 12.0},   // fullwidth digits
      {Value("1e-400"), 0.0},  // below the double range
      {Value("0.1"), 0.1},
      {Value("2.2250738585072011e-308"), 2.2250738585072011e-308},
      {Value(3), 3.0},
      {Value::integer("9007199254740993"), 9007199254740992.0},
      {Value(2.5), 2.5},
      {Value(true), 1.0},
      {Value(false), 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.expected) << to_json(c.value);
  // Minus zero passes and keeps its sign, although -0.0001 is refused: the limit is "less than
  // zero", not a set sign bit.
  const double negative_zero = number(Value("-0"));
  EXPECT_EQ(negative_zero, 0.0);
  EXPECT_TRUE(std::signbit(negative_zero));
  EXPECT_TRUE(std::signbit(number(Value(-0.0))));
}

TEST(Number, Refusals) {
  struct Case {
    Value value;
    const char* kind;
    std::string message;  // empty: not checked
  };
  // The same size of number fails differently by kind: the text "1e400" converts to infinity and
  // is a ValueError, while an integer of 400 nines cannot become a double and is an OverflowError.
  const Case cases[] = {
      {Value(), "TypeError", ""},
      {Value(List{}), "TypeError", ""},
      {Value(Record{}), "TypeError", ""},
      {Value(""), "ValueError", "could not convert string to float: ''"},
      {Value("   "), "ValueError", "could not convert string to float: '   '"},
      {Value("abc"), "ValueError", "could not convert string to float: 'abc'"},
      {Value("1__0"), "ValueError", ""},
      {Value("_1"), "ValueError", ""},
      {Value("1_"), "ValueError", ""},
      {Value("1_.5"), "ValueError", ""},
      {Value("1e"), "ValueError", ""},
      {Value("e5"), "ValueError", ""},
      {Value("."), "ValueError", ""},
      {Value("1.2.3"), "ValueError", ""},
      {Value("0x10"), "ValueError", ""},
      {Value("1 2"), "ValueError", ""},
      {Value("in f"), "ValueError", ""},
      {Value("²"), "ValueError", ""},  // a digit, but not a decimal digit
      {Value("1\xFF"), "ValueError", ""},
      {Value("NaN"), "ValueError", INVALID},
      {Value("-nan"), "ValueError", INVALID},
      {Value("Infinity"), "ValueError", INVALID},
      {Value("-iNF"), "ValueError", INVALID},
      {Value("1e400"), "ValueError", INVALID},
      {Value("-3"), "ValueError", INVALID},
      {Value("-0.0001"), "ValueError", INVALID},
      {Value(-0.5), "ValueError", INVALID},
      {Value(-3), "ValueError", INVALID},
      {Value(HUGE_VAL), "ValueError", INVALID},
      {Value(std::nan("")), "ValueError", INVALID},
      {Value::integer(std::string(400, '9')), "OverflowError", ""},
  };
  for (const auto& c : cases) {
    try {
      (void)number(c.value);
      ADD_FAILURE() << "accepted " << to_json(c.value);
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << to_json(c.value);
      if (!c.message.empty()) {
        // The std::string on one side makes this a comparison of contents, not of pointers.
        EXPECT_EQ(e.what(), c.message) << to_json(c.value);
      }
    }
  }
}

// Unicode white space around a number is ignored; the information separators
// and the zero-width characters are no white space, and the text is refused
// with the conversion's own message.
TEST(Number, WhiteSpaceIsTheUnicodePropertyOnly) {
  using namespace white_space;
  for (const char32_t c : SPACES) {
    const std::string s = utf8(c);
    for (const std::string& text : {s + "7.5", "7.5" + s, s + s + "7.5" + s}) {
      // The inner check sits inside EXPECT_NO_THROW so that an exception for one character is
      // reported with its code point and the loop goes on.
      EXPECT_NO_THROW(EXPECT_EQ(number(Value(text)), 7.5) << hex(c)) << hex(c);
    }
  }
  for (const char32_t c : NOT_SPACES) {
    const std::string s = utf8(c);
    // The third text adds plain spaces outside and checks that the message quotes the text
    // untrimmed.
    for (const std::string& text : {s + "55366.78", "7.5" + s, " " + s + "7.5 "}) {
      try {
        (void)number(Value(text));
        ADD_FAILURE() << "accepted " << hex(c);
      } catch (const Error& e) {
        EXPECT_STREQ(e.kind(), "ValueError") << hex(c);
        EXPECT_EQ(e.what(), "could not convert string to float: " + quoted(text)) << hex(c);
      }
    }
  }
}

TEST(Constants, BaseUrlAndFlags) {
  // The host is a build setting; the shape is fixed.
  EXPECT_EQ(GT.rfind("https://", 0), 0u);
  // "/api/v2" is seven characters long.
  EXPECT_EQ(GT.substr(GT.size() - 7), "/api/v2");
  EXPECT_EQ(GT.find('/', 8), GT.size() - 7);
  // First, tenth and last entries are checked by position, so inserting or reordering flags near
  // them fails here.
  EXPECT_EQ(ZERO_FLAGS.front(), "is_honeypot");
  EXPECT_EQ(ZERO_FLAGS[9], "is_blacklisted");
  EXPECT_EQ(ZERO_FLAGS.back(), "trading_cooldown");
}
