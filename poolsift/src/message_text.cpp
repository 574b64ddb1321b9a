/*
 * Renders values as message text by recursion. printed picks the form by kind and sends reals to
 * real_text; for lists and records it passes the items to nested, which quotes texts and hands
 * every other kind back to printed. The call depth therefore follows the nesting of the value. No
 * state is kept between calls.
 */
#include "message_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace poolsift::detail {
namespace {

// Shortest round-trip digits, laid out with an exponent only for very large or
// very small magnitudes (below 1e-4 or from 1e16 on), and ".0" for whole numbers.
std::string real_text(double d) {
  // NaN and infinity must leave here: their to_chars text has no exponent, so the std::stoi below
  // would throw on it.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // The point's place among the digits picks the layout. 1234.5 arrives as 1.2345e+03: digits
  // 12345, point 4, giving 1234.5. 0.0001 has point -3 and becomes 0.0001, while 0.00001 has point
  // -4 and becomes 1e-05.
  const int point = exponent + 1;  // digits = 0.d1d2... x 10^point
  std::string out = sign;
  if (point > 16 || point <= -4) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ex[16];
    std::snprintf(ex, sizeof ex, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + ex;
  }
  if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  const auto p = static_cast<std::size_t>(point);
  // Too few digits to reach the point are padded with zeros: 1500 has digits 15 and point 4, so
  // two zeros and ".0" follow. Zero itself has digit 0 and point 1, giving 0.0.
  if (digits.size() <= p) return out + digits + std::string(p - digits.size(), '0') + ".0";
  return out + digits.substr(0, p) + "." + digits.substr(p);
}

// A text is quoted only inside a list or record; printed called directly on a text returns it
// bare.
std::string nested(const Value& v) {
  return v.kind() == Value::Kind::text ? quoted(v.as_text()) : printed(v);
}

}  // namespace

std::string printed(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      return "None";
    case Value::Kind::boolean:
      return value.as_bool() ? "True" : "False";
    case Value::Kind::integer:
      return value.integer_text();
    case Value::Kind::real:
      return real_text(value.as_real());
    case Value::Kind::text:
      return value.as_text();
    case Value::Kind::list: {
      std::string out = "[";
      bool first = true;
      for (const Value& item : value.as_list()) {
        if (!first) out += ", ";
        first = false;
        out += nested(item);
      }
      return out + "]";
    }
    case Value::Kind::record: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.as_record()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(key) + ": " + nested(item);
      }
      return out + "}";
    }
  }
  return {};
}

std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // A text holding both kinds of quote stays in single quotes, and its single quotes are then
  // escaped below.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (const char ch : text) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters where char is
    // signed; UTF-8 sequences pass through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += ch;
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += quote;
  return out;
}

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::null:
      return "NoneType";
    case Value::Kind::boolean:
      return "bool";
    case Value::Kind::integer:
      return "int";
    case Value::Kind::real:
      return "float";
    case Value::Kind::text:
      return "str";
    case Value::Kind::list:
      return "list";
    case Value::Kind::record:
      return "dict";
  }
  return "?";
}

}  // namespace poolsift::detail
