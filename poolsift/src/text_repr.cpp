/*
 * Turns a text into its quoted, escaped form and a value's kind into a type name. The quote
 * character is settled by scanning the whole text first, because the escaping pass that follows
 * must know which quote to protect.
 */
#include "text_repr.hpp"

#include <cstdio>

namespace poolsift::detail {

std::string text_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // For example, it's comes out as "it's", while a text with both quotes keeps single quotes and
  // escapes its own.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (const char ch : text) {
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
          // Byte 0x1b becomes \x1b. Bytes from 0x80 up never come here, so multi-byte UTF-8 passes
          // through unchanged.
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
