/*
 * Checks which token records security_check accepts, with the two taxes it returns in percent, and
 * which it refuses, with the kind and text of the error. Rows are built from one passing record by
 * changing or removing a field or two, so the outcome comes from those fields. The refusal rows
 * also fix the order of the checks: first the two gates, then the reading of the taxes, then their
 * limits.
 */
#include <gtest/gtest.h>

#include <string>

#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"

using namespace poolsift;

namespace {

// The texts are compared in full, so even the invisible zero-width non-joiner in GATE1 has to
// match.
const std::string GATE1 = "قرارداد باز یا معامله\u200cپذیری تأیید نشده";
const std::string GATE2 = "ریسک قرارداد یا داده امنیتی ناقص";
const std::string TAX = "مالیات بیشتر از ۲ درصد";
const std::string INVALID = "داده عددی نامعتبر";

// A token that passes, with taxes 0.01 and 0.02.
Record passing() {
  Record r;
  r.set("is_open_source", Value("1"));
  r.set("is_in_dex", Value("1"));
  // The flags come from the library's own list, so one added there is covered here too. The text
  // "0" matters: the number 0 is refused below.
  for (const auto flag : ZERO_FLAGS) r.set(std::string(flag), Value("0"));
  r.set("buy_tax", Value("0.01"));
  r.set("sell_tax", Value("0.02"));
  return r;
}

// Copies passing() without the keys in removed, then applies changes. A key already there gets its
// new value in place; a new one, such as is_honeypot_extra, goes to the end. Since changes come
// last, a key named in both lists ends up present.
Record with(std::initializer_list<Record::Entry> changes,
            std::initializer_list<const char*> removed = {}) {
  Record r = passing();
  Record out;
  for (auto& [key, value] : r) {
    bool drop = false;
    for (const char* k : removed) drop = drop || key == k;
    if (!drop) out.set(key, value);
  }
  for (const auto& [key, value] : changes) out.set(key, value);
  return out;
}

}  // namespace

TEST(SecurityCheck, AcceptedTaxesInPercent) {
  struct Case {
    Record s;
    double buy, sell;
  };
  const Case cases[] = {
      {passing(), 1.0, 2.0},
      {with({{"buy_tax", Value("0")}, {"sell_tax", Value("0")}}), 0.0, 0.0},
      {with({{"buy_tax", Value(0.015)}, {"sell_tax", Value(0.02)}}), 1.5, 2.0},
      {with({{"buy_tax", Value("0.02")}, {"sell_tax", Value(0)}}), 2.0, 0.0},
      {with({{"is_honeypot_extra", Value("1")}}), 1.0, 2.0},  // unknown fields are ignored
  };
  for (const auto& c : cases) {
    const auto [buy, sell] = security_check(Value(c.s));
    EXPECT_EQ(buy, c.buy);
    EXPECT_EQ(sell, c.sell);
  }
  // A plain multiplication, not rounded.
  EXPECT_EQ(
      security_check(Value(with({{"buy_tax", Value("0.007")}, {"sell_tax", Value(0.0)}}))).first,
      0.007 * 100);
}

TEST(SecurityCheck, Refusals) {
  struct Case {
    const char* what;
    Value s;
    const char* kind;
    std::string message;  // empty: not checked
  };
  // Rows with two faults show which check runs first: a failed is_in_dex hides a honeypot, a set
  // selfdestruct hides missing taxes, and an unreadable buy_tax is reported before the missing
  // sell_tax.
  const Case cases[] = {
      {"open source as number", Value(with({{"is_open_source", Value(1)}})), "ValueError", GATE1},
      {"open source ' 1'", Value(with({{"is_open_source", Value(" 1")}})), "ValueError", GATE1},
      {"open source '01'", Value(with({{"is_open_source", Value("01")}})), "ValueError", GATE1},
      {"open source true", Value(with({{"is_open_source", Value(true)}})), "ValueError", GATE1},
      {"no is_in_dex", Value(with({}, {"is_in_dex"})), "ValueError", GATE1},
      {"gates 1 and 2 fail", Value(with({{"is_in_dex", Value("0")}, {"is_honeypot", Value("1")}})),
       "ValueError", GATE1},
      {"no trading_cooldown", Value(with({}, {"trading_cooldown"})), "ValueError", GATE2},
      {"honeypot", Value(with({{"is_honeypot", Value("1")}})), "ValueError", GATE2},
      {"flag as number 0", Value(with({{"is_proxy", Value(0)}})), "ValueError", GATE2},
      {"flag empty", Value(with({{"hidden_owner", Value("")}})), "ValueError", GATE2},
      {"gate 2 before bad taxes",
       Value(with({{"selfdestruct", Value("1")}}, {"buy_tax", "sell_tax"})), "ValueError", GATE2},
      {"buy 0.0201", Value(with({{"buy_tax", Value("0.0201")}})), "ValueError", TAX},
      {"sell 0.05", Value(with({{"buy_tax", Value("0")}, {"sell_tax", Value("0.05")}})),
       "ValueError", TAX},
      {"buy empty text", Value(with({{"buy_tax", Value("")}})), "ValueError",
       "could not convert string to float: ''"},
      {"buy bad, sell missing", Value(with({{"buy_tax", Value("x")}}, {"sell_tax"})), "ValueError",
       "could not convert string to float: 'x'"},
      {"sell missing", Value(with({}, {"sell_tax"})), "TypeError", ""},
      {"buy negative", Value(with({{"buy_tax", Value("-0.01")}})), "ValueError", INVALID},
      {"buy NaN", Value(with({{"buy_tax", Value("nan")}})), "ValueError", INVALID},
      {"null", Value(), "AttributeError", ""},
      {"text", Value("1"), "AttributeError", ""},
      {"list", Value(List{Value(passing())}), "AttributeError", ""},
      {"number", Value(1), "AttributeError", ""},
  };
  for (const auto& c : cases) {
    try {
      (void)security_check(c.s);
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const Error& e) {
      // Both sides are C strings, for which EXPECT_EQ would compare addresses; the message below
      // is a std::string and compares by content.
      EXPECT_STREQ(e.kind(), c.kind) << c.what;
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message) << c.what;
      }
    }
  }
}
