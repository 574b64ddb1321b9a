#include "decimal_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "message_text.hpp"
#include "poolsift/errors.hpp"

namespace poolsift::detail {
namespace {

// Code points of the digit zero of every run of ten decimal digits (general
// category Nd) of Unicode 15.0; each run holds the digits 0..9 in order. Written
// out by hand from the Unicode character database.
constexpr std::array<char32_t, 68> DIGIT_ZEROS = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0};

// White space around a number: the characters of the Unicode White_Space
// property. The information separators FS..US (U+001C..U+001F) and the
// zero-width characters (U+180E, U+200B, U+FEFF) are not among them.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The ASCII digit of a decimal digit of any script, or 0.
char digit_of(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<char>(c);
  if (c < 0x660) return 0;
  const auto it = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), c);
  const char32_t zero = *(it - 1);
  return c - zero < 10 ? static_cast<char>('0' + (c - zero)) : 0;
}

// Next code point of UTF-8 text, or U+FFFD for a malformed sequence (one byte consumed).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  }
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// White space becomes ' ', digits of any script ASCII digits, other non-ASCII
// characters '?' (which no grammar accepts); the result is trimmed of spaces.
std::string to_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += is_space(b) ? ' ' : static_cast<char>(b);
      ++i;
      continue;
    }
    const char32_t cp = next_code_point(text, i);
    if (is_space(cp)) {
      out += ' ';
    } else if (const char d = digit_of(cp)) {
      out += d;
    } else {
      out += '?';
    }
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Copies a run of digits in which a single '_' may stand between two digits.
// Returns false when the run is empty or an underscore is misplaced.
bool take_digits(std::string_view s, std::size_t& i, std::string& out) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  out += s[i++];
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      out += s[i + 1];
      i += 2;
    } else {
      break;
    }
  }
  return true;
}

bool equals_nocase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

double decimal_to_double(std::string_view s) {
  double value = 0.0;
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) {
    return std::numeric_limits<double>::quiet_NaN();  // not reached for well-formed text
  }
  // Out of range: the decimal exponent of the leading non-zero digit tells an
  // overflow from an underflow.
  const bool negative = !s.empty() && s.front() == '-';
  std::size_t i = negative ? 1 : 0;
  std::int64_t lead = -1;  // exponent of the leading digit, counted before the exponent part
  std::int64_t int_digits = 0;
  bool seen_point = false, seen_nonzero = false;
  std::int64_t position = 0;  // digits seen so far
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_point) ++int_digits;
    if (!seen_nonzero && s[i] != '0') {
      seen_nonzero = true;
      lead = position;
    }
    ++position;
  }
  std::int64_t exponent = 0;
  if (i < s.size()) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) exp_negative = s[i++] == '-';
    for (; i < s.size() && is_digit(s[i]); ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), std::int64_t{1} << 40);
    }
    if (exp_negative) exponent = -exponent;
  }
  const std::int64_t magnitude = int_digits - 1 - lead + exponent;
  const double result = magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

double text_to_double(std::string_view text) {
  const std::string s = to_ascii(text);
  const auto fail = [&]() -> double {
    throw ValueError("could not convert string to float: " + quoted(text));
  };
  std::size_t i = 0;
  std::string clean;
  clean.reserve(s.size());
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::string_view rest = std::string_view(s).substr(i);
  if (equals_nocase(rest, "inf") || equals_nocase(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_nocase(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (negative) clean += '-';
  const bool int_part = take_digits(s, i, clean);
  bool frac_part = false;
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    frac_part = take_digits(s, i, clean);
  }
  if (!int_part && !frac_part) return fail();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (!take_digits(s, i, clean)) return fail();
  }
  if (i != s.size()) return fail();
  return decimal_to_double(clean);
}

Value text_to_integer(std::string_view text) {
  const std::string s = to_ascii(text);
  std::size_t i = 0;
  std::string clean;
  clean.reserve(s.size());
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') clean += '-';
    ++i;
  }
  if (!take_digits(s, i, clean) || i != s.size()) {
    throw ValueError("invalid literal for int() with base 10: " + quoted(text));
  }
  return Value::integer(clean);
}

std::string whole_double_digits(double d) {
  char buf[400];  // the exact digits of the largest double fit
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

}  // namespace poolsift::detail
