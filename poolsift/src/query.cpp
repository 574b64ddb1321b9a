/*
 * Builds query text from a record. form_encode takes the pairs in order, as_query_text turns each
 * value into text or throws, and quote_plus escapes keys and values alike, so an "&" or "=" inside
 * one cannot pass for a separator.
 */
#include "query.hpp"

#include "poolsift/errors.hpp"

namespace poolsift::detail {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

std::string as_query_text(const Value& value, std::string_view key) {
  switch (value.kind()) {
    case Value::Kind::text:
      return value.as_text();
    case Value::Kind::integer:
      return value.integer_text();
    default:
      throw TypeError("query parameter \"" + std::string(key) + "\" must be a text or an integer");
  }
}

}  // namespace

std::string quote_plus(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned keeps c >> 4 within 0 to 15 as an index into HEX: byte 0xC3 gives %C3.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::string form_encode(const Record& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    // Empty only before the first pair, since each pair adds at least "=".
    if (!out.empty()) out += '&';
    out += quote_plus(key);
    out += '=';
    out += quote_plus(as_query_text(value, key));
  }
  return out;
}

}  // namespace poolsift::detail
