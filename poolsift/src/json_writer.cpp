// Record model -> compact JSON text (UTF-8, no spaces, keys in their order).
#include <charconv>
#include <cmath>
#include <string>

#include "poolsift/value.hpp"
#include "utf8.hpp"

namespace poolsift {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// A text that is not valid UTF-8 (it can only come from the caller, never from
// the reader) gets U+FFFD for each bad byte, so the output stays valid JSON.
void write_text(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t len = detail::utf8_sequence(s, i)) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c >= 0x80) {
          out += "\\ufffd";
        } else {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
        }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void write_real(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // Keep it a double when read back: 5.0, not 5.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      break;
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::integer:
      if (v.fits_int64()) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v.as_int64());
        out.append(buf, r.ptr);
      } else {
        out += v.integer_text();
      }
      break;
    case Value::Kind::real:
      write_real(out, v.as_real());
      break;
    case Value::Kind::text:
      write_text(out, v.as_text());
      break;
    case Value::Kind::list: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::record: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.as_record()) {
        if (!first) out += ',';
        first = false;
        write_text(out, key);
        out += ':';
        write(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string to_json(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace poolsift
