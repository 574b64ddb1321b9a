/*
 * Escapes text byte by byte for a URL segment: a slash becomes %2F, é becomes %C3%A9.
 */
#include "toolkit/uri_text.hpp"

namespace paneshell::toolkit {

std::string uri_path_segment(std::string_view utf8) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size());
  for (const char byte : utf8) {
    // Plain char may be signed; without the cast, byte C3 would be negative and index HEX out of
    // range.
    const auto c = static_cast<unsigned char>(byte);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace paneshell::toolkit
