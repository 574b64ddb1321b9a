// Calls every stateless operation of the installed library once and checks the
// answers; errors thrown inside the library must be caught here by their kind.
#include <poolsift/poolsift.h>

#include <array>
#include <cstdio>
#include <poolsift/poolsift.hpp>
#include <string>

namespace {

int failures = 0;

// A failed check is counted and the run goes on, so one run reports every mismatch it reaches.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

// Passes only when f throws something catchable as Kind whose kind() is the given text. No
// exception counts as a failure, and one of another type is not caught here and ends the program.
template <typename Kind, typename F>
void expect_error(F&& f, const char* kind) {
  try {
    f();
    check(false, kind);
  } catch (const Kind& e) {
    check(std::string(e.kind()) == kind, kind);
  }
}

}  // namespace

int main() {
  using namespace poolsift;

  const Value page = parse_json(
      R"({"data":[{"id":"p","attributes":{"reserve_in_usd":"1500000.5"}}],"n":12345678901234567890123})");
  check(page["data"][0]["attributes"]["reserve_in_usd"].as_text() == "1500000.5", "lookups");
  check(page.get("missing").is_null() && page.truthy(), "get and truth test");
  // The 23 digits exceed any 64-bit integer, so the number must survive without passing through
  // one or through a double.
  check(to_json(page["n"]) == "12345678901234567890123", "integers of any size");
  check(to_json(parse_json("[5.0,NaN]")) == "[5.0,NaN]", "to_json");
  expect_error<KeyError>([&] { (void)page["missing"]; }, "KeyError");
  // Caught as ValueError, while kind() reports the narrower name.
  expect_error<ValueError>([] { (void)parse_json("{"); }, "JSONDecodeError");

  Record r;
  r.set("a", Value(1));
  // Setting a key again replaces its value, so the size stays 1.
  r.set("a", Value(2));
  check(r.size() == 1 && r.at("a").as_int64() == 2, "record set");

  check(GT.rfind("https://", 0) == 0 && ZERO_FLAGS.size() == 17, "constants");
  check(number(Value("1_000")) == 1000.0, "number");
  expect_error<ValueError>([] { (void)number(Value("-1")); }, "ValueError");
  expect_error<TypeError>([] { (void)number(Value()); }, "TypeError");

  Record security{{"is_open_source", Value("1")},
                  {"is_in_dex", Value("1")},
                  {"buy_tax", Value("0.01")},
                  {"sell_tax", Value("0.02")}};
  for (const auto flag : ZERO_FLAGS) security.set(std::string(flag), Value("0"));
  const auto taxes = security_check(Value(security));
  // The taxes go in as fractions and come back as percentages: 0.01 gives 1.0.
  check(taxes.first == 1.0 && taxes.second == 2.0, "security_check");
  expect_error<AttributeError>([] { (void)security_check(Value()); }, "AttributeError");

  const std::int64_t hour = 1699999200;
  List candles;
  // The 168 hourly candles cover seven days: the first starts at hour - 604800, the last at hour -
  // 3600, so the series ends exactly at the full hour.
  for (int k = 0; k < 168; ++k) {
    candles.push_back(Value(List{Value(static_cast<long long>(hour - 604800 + 3600 * k)),
                                 Value(1.0), Value(2.0), Value(1.0), Value(1.5), Value(10.0)}));
  }
  // The time lies 0.75 seconds past the hour, and the range must still end on the hour itself.
  const Ranges rg = ranges(Value(candles), hour + 0.75);
  check(rg.end == hour && rg.lo7 == 1.0 && rg.hi7 == 2.0, "ranges");
  expect_error<IndexError>([] { (void)ranges(Value(List{Value(List{})}), 1699999200.75); },
                           "IndexError");

  check(score(225e3, 750e3, 400, 400, 0, 0, 1, 1, 2) == 82.2, "score");
  // A real would print as 90.0, as the 5.0 above does, so this also checks that the score is an
  // integer value.
  check(to_json(score_value(5e6, 1e6, 600, 500, 0, 0, 1.9, 1, 2)) == "90", "score_value");

  // The C interface comes with the same library and headers.
  char* ranked = nullptr;
  // The temporary array lives until the whole expression ends, so its pointer is valid during the
  // call. The && keeps ranked from being read unless the call returned 0.
  check(poolsift_score(std::array<double, 9>{5e6, 1e6, 600, 500, 0.5, 1.0, 1.2, 1, 2}.data(),
                       &ranked, nullptr) == 0 &&
            std::string(ranked) == "100",
        "poolsift_score");
  poolsift_free(ranked);
  check(std::string(poolsift_version()) == POOLSIFT_VERSION, "poolsift_version");

  if (failures == 0) std::puts("consumer: all operations answered as expected");
  return failures == 0 ? 0 : 1;
}
