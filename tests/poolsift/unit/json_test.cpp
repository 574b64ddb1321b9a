/*
 * Pins down the JSON reader and writer through tables of literal texts and a few built ones.
 * Accepted input is parsed and either written back with to_json or inspected through the Value
 * accessors, while refused input must throw JSONDecodeError with a known message start. The limits
 * are tested on both sides: 512 nested levels pass and 513 fail. The tests share no state beyond
 * the nested helper, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "poolsift/errors.hpp"
#include "poolsift/value.hpp"

using namespace poolsift;

namespace {

// Builds depth lists, each inside the last, with the innermost one empty: nested(3) is "[[[]]]".
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

}  // namespace

TEST(ParseJson, ReadsValuesOfEveryKind) {
  struct Case {
    std::string text;
    std::string written;  // to_json of the result
  };
  // Where the two columns differ, the writer has normalised the spelling. "1E2" has an exponent,
  // so it is read as a real and comes back as "100.0", while "-0" has neither fraction nor
  // exponent and comes back as the integer "0".
  const Case cases[] = {
      {R"({"b":1,"a":[true,false,null],"c":"x"})", R"({"b":1,"a":[true,false,null],"c":"x"})"},
      {" \t\r\n[1 , 2]\n", "[1,2]"},
      {"\xEF\xBB\xBF{\"bom\":1}", R"({"bom":1})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},  // last value, first position
      {"-0", "0"},                                     // an integer
      {"-0.0", "-0.0"},
      {"1E2", "100.0"},
      {"0.1", "0.1"},
      {"[NaN,Infinity,-Infinity]", "[NaN,Infinity,-Infinity]"},
      {"1e400", "Infinity"},
      {"-1e-400", "-0.0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-9223372036854775809", "-9223372036854775809"},
      {R"("\u00e9\ud83d\ude00\n\"\\\/\t\u0001")",
       "\"\xC3\xA9\xF0\x9F\x98\x80\\n\\\"\\\\/\\t\\u0001\""},
      {"\"\xD9\xA1\xDB\xB2\"", "\"\xD9\xA1\xDB\xB2\""},
      {R"({"":"","e":{},"l":[[],{}]})", R"({"":"","e":{},"l":[[],{}]})"},
      {R"("a\u0000b")", R"("a\u0000b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(parse_json(c.text)), c.written) << c.text;
}

TEST(ParseJson, IntegerLiteralsStayIntegers) {
  // 400 digits overflow both a 64-bit integer and a double (about 1.8e308), so the exact text can
  // come back only if the literal is never converted to either.
  const std::string digits(400, '7');
  const Value v = parse_json("[" + digits + ",-" + digits + ",12,1.5]");
  const List& list = v.as_list();
  EXPECT_EQ(list[0].kind(), Value::Kind::integer);
  EXPECT_EQ(list[0].integer_text(), digits);
  EXPECT_EQ(list[1].integer_text(), "-" + digits);
  EXPECT_EQ(list[2].as_int64(), 12);
  EXPECT_EQ(list[3].kind(), Value::Kind::real);
  const Value zero = parse_json("-0.0");
  // The sign bit is tested because -0.0 == 0.0 holds, so a comparison would miss a lost sign.
  EXPECT_TRUE(std::signbit(zero.as_real()));
  EXPECT_TRUE(std::isnan(parse_json("NaN").as_real()));
}

TEST(ParseJson, DoublesAreCorrectlyRounded) {
  struct Case {
    const char* text;
    double expected;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the even one,
  // ...992. Its ".0" makes it a real; without it the literal would stay an integer.
  // 1.7976931348623158e308 lies above the largest double but closer to it than to the next step,
  // so it must not become infinity.
  const Case cases[] = {
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"9007199254740993.0", 9007199254740992.0},
      {"0.30000000000000004441", 0.30000000000000004},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623158e308", 1.7976931348623157e308},
      {"0.00001234567890123456789e5", 1.234567890123456789},
  };
  // The comparison is exact on purpose: EXPECT_DOUBLE_EQ would let results a few units in the last
  // place off pass.
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).as_real(), c.expected) << c.text;
}

TEST(ParseJson, RefusesWhatIsNotJson) {
  struct Case {
    std::string text;
    std::string message_start;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"   ", "Expecting value: line 1 column 4 (char 3)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\":1}x", "Extra data: line 1 column 8 (char 7)"},
      {"{\"a\":1}\n{}", "Extra data: line 2 column 1 (char 8)"},
      {std::string("{}\0{}", 5), "Extra data: line 1 column 3 (char 2)"},
      {"\"\xC3\"", "Invalid control character or invalid UTF-8"},
      {"\"\xED\xA0\x80\"", "Invalid control character or invalid UTF-8"},  // raw surrogate
      {"\"\xFF\"", "Invalid control character or invalid UTF-8"},
      {"{\"ab\xE5", "Invalid control character or invalid UTF-8"},  // text ends inside a character
      {"[\"\xF0\x9F", "Invalid control character or invalid UTF-8"},
      {"\"\\uZZZZ\"", "Invalid \\uXXXX escape"},
      {"\"\\ud80\"", "Invalid \\uXXXX escape"},
      {"\"a\nb\"", "Invalid control character"},
      {"{'a':1}", "Expecting property name"},
      {"{\"a\" 1}", "Expecting ':' delimiter"},
      {"[1 2]", "Expecting ',' delimiter"},
      {"\"abc", "Unterminated string"},
      {"01", "Extra data"},
      {"1.", "Extra data"},
      {"-", "Expecting value"},
      {"+1", "Expecting value"},
      {".5", "Expecting value"},
      {"Inf", "Expecting value"},
      {"-NaN", "Expecting value"},
      {"nan", "Expecting value"},
      {"\xEF\xBB\xBF", "Expecting value"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "Expecting value"},
      {nested(513), "Nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    try {
      (void)parse_json(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const JSONDecodeError& e) {
      // rfind with position 0 can match only at the start, so 0 means that the message begins with
      // the expected words.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u)
          << c.text << " -> " << e.what();
      EXPECT_STREQ(e.kind(), "JSONDecodeError");
    }
  }
}

// Texts stay UTF-8: a surrogate escape without its partner reads as U+FFFD,
// in values and keys; a pair reads as its character.
TEST(ParseJson, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  const std::string R = "\xEF\xBF\xBD";         // U+FFFD
  const std::string PAIR = "\xF0\x9F\x98\x80";  // U+1F600, \ud83d\ude00
  struct Case {
    const char* name;
    std::string text;
    std::string read;  // the text read, as UTF-8
  };
  // Raw literals hand the backslashes to the parser untouched. With two highs and a low, the first
  // high has no partner and is replaced, while the second still joins the low.
  const Case cases[] = {
      {"lone high", R"("\ud800")", R},
      {"lone low", R"("\udc00")", R},
      {"lone high in capitals", R"("\uDBFF")", R},
      {"lone low at the end of a text", R"("ab\udfff")", "ab" + R},
      {"reversed pair", R"("\ude00\ud83d")", R + R},
      {"high then a plain escape", R"("\ud83d\u0041")", R + "A"},
      {"high then a newline escape", R"("\ud83d\n")", R + "\n"},
      {"high then a character", R"("\ud83dx")", R + "x"},
      {"pair split by other text", R"("\ud83d-\ude00")", R + "-" + R},
      {"two highs, then a low", R"("\ud800\ud83d\ude00")", R + PAIR},
      {"pair", R"("\ud83d\ude00")", PAIR},
      {"pair in small and capital letters", R"("\uD83D\uDE00")", PAIR},
      {"an escaped backslash before u", R"("\\ud800")", "\\ud800"},
  };
  for (const auto& c : cases) {
    const Value value = parse_json(c.text);
    EXPECT_EQ(value.as_text(), c.read) << c.name;
    // The same text serves as a key, since it brings its own quotes.
    const Value key = parse_json("{" + c.text + ":1}");
    // Stops here on an empty record, because begin() is dereferenced next.
    ASSERT_EQ(key.as_record().size(), 1u) << c.name;
    EXPECT_EQ(key.as_record().begin()->first, c.read) << c.name;
  }
  // Offsets after such an escape are those of the text given.
  try {
    (void)parse_json(R"(["\ud800", x])");
    ADD_FAILURE() << "accepted";
  } catch (const JSONDecodeError& e) {
    // The escape takes six characters of input, which puts x at offset 11; counting the three
    // bytes it decodes to would give 8.
    EXPECT_EQ(e.position(), 11u) << e.what();
  }
}

TEST(ParseJson, NestingUpTo512Levels) {
  Value v = parse_json(nested(512));
  int depth = 0;
  for (const Value* p = &v; p->kind() == Value::Kind::list;
       p = p->as_list().empty() ? nullptr : &p->as_list()[0]) {
    ++depth;
    // Leaves at the innermost list, already counted, before the loop's step could yield a null
    // pointer.
    if (p->as_list().empty()) break;
  }
  EXPECT_EQ(depth, 512);
  std::string objects;
  // Objects count towards the same limit as lists: 513 of them are one too many.
  for (int i = 0; i < 513; ++i) objects += "{\"a\":";
  objects += "1" + std::string(513, '}');
  EXPECT_THROW((void)parse_json(objects), JSONDecodeError);
}

TEST(ParseJson, LargeRecordKeepsOrderAndLookups) {
  std::string text = "{";
  for (int i = 0; i < 3000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  // Repeating k5 replaces its value but adds no entry and does not move it, so the size stays 3000
  // and k5 stays at index 5.
  text += ",\"k5\":-5}";
  const Value v = parse_json(text);
  const Record& r = v.as_record();
  EXPECT_EQ(r.size(), 3000u);
  EXPECT_EQ(r.at("k5").as_int64(), -5);
  EXPECT_EQ(r.at("k2999").as_int64(), 2999);
  EXPECT_EQ(std::next(r.begin(), 5)->first, "k5");
}

TEST(ToJson, RoundTrips) {
  struct Case {
    Value value;
    std::string text;
  };
  const Case cases[] = {
      {Value(5.0), "5.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(1e300), "1e+300"},
      {Value(123456789.125), "123456789.125"},
      {Value(std::nan("")), "NaN"},
      {Value(-HUGE_VAL), "-Infinity"},
      {Value::integer("-" + std::string(50, '9')), "-" + std::string(50, '9')},
      {Value(std::string("q\"b\\s\x1f\x7f\xD9\xA1")), "\"q\\\"b\\\\s\\u001f\x7f\xD9\xA1\""},
      {Value(std::string("bad\xFFutf8")), "\"bad\\ufffdutf8\""},
      {Value(Record{{"z", Value(1)}, {"a", Value(List{Value(), Value(true)})}}),
       R"({"z":1,"a":[null,true]})"},
  };
  for (const auto& c : cases) {
    const std::string text = to_json(c.value);
    EXPECT_EQ(text, c.text);
    const Value back = parse_json(text);
    if (c.value.kind() == Value::Kind::real && std::isnan(c.value.as_real())) {
      EXPECT_TRUE(std::isnan(back.as_real()));
    } else if (c.value.kind() != Value::Kind::text || text.find("ufffd") == std::string::npos) {
      // Checks the kind as well, so that 5.0 cannot return as the integer 5.
      EXPECT_EQ(back.kind(), c.value.kind()) << text;
      EXPECT_EQ(back, c.value) << text;
    }
  }
  EXPECT_TRUE(std::signbit(parse_json(to_json(Value(-0.0))).as_real()));
}
