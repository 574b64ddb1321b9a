#include <string>

#include "language/tr.hpp"
#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"

namespace poolsift {
namespace {

// Exactly the one-character text; the number 1, true, " 1" or "01" do not pass.
bool is_text(const Value& v, std::string_view expected) {
  return v.kind() == Value::Kind::text && v.as_text() == expected;
}

}  // namespace

std::pair<double, double> security_check(const Value& s) {
  // Fields are read one by one and only as far as the verdict needs them; a
  // missing key reads as null. s.get on a non-record is AttributeError.
  if (!is_text(s.get("is_open_source"), "1") || !is_text(s.get("is_in_dex"), "1")) {
    throw ValueError(language::tr("قرارداد باز یا معامله\u200cپذیری تأیید نشده"));
  }
  for (const std::string_view flag : ZERO_FLAGS) {
    if (!is_text(s.get(flag), "0"))
      throw ValueError(language::tr("ریسک قرارداد یا داده امنیتی ناقص"));
  }
  const double buy = number(s.get("buy_tax"));
  const double sell = number(s.get("sell_tax"));
  const double larger = sell > buy ? sell : buy;
  if (larger > 0.02) throw ValueError(language::tr("مالیات بیشتر از ۲ درصد"));
  return {buy * 100, sell * 100};
}

}  // namespace poolsift
