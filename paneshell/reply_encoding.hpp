#pragma once
// A UTF-8 text as one JSON string literal of pure printable ASCII, the form the
// reply script hands to the page's JSON.parse:
//   - printable ASCII (0x20..0x7E) as itself, except '"' and '\' (backslash
//     escapes); '/' is left as is;
//   - backspace, form feed, line feed, carriage return and tab as \b \f \n \r \t;
//   - every other character (the other control characters, 0x7F and all of
//     non-ASCII) as \u with four lower-case hex digits, a character beyond the
//     BMP as a UTF-16 surrogate pair of two such escapes.
// This is byte for byte what nlohmann/json's dump(-1, ' ', true) writes for a
// string; the fuzzer holds the two to it.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace paneshell {

// The text is not valid UTF-8: a stray continuation byte, an overlong form, a
// surrogate, a code point beyond U+10FFFF, or a sequence cut short.
class InvalidUtf8 : public std::invalid_argument {
 public:
  explicit InvalidUtf8(std::size_t offset);
  // The byte where the faulty sequence starts.
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

// Appends the literal, quotes included. Throws InvalidUtf8 and then leaves `out`
// as it was.
void append_json_string(std::string& out, std::string_view text);

// The literal alone.
std::string json_string(std::string_view text);

}  // namespace paneshell
