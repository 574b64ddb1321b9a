/*
 * Converts bytes to padded base64 text and back, three bytes to four characters through a 24-bit
 * number. The encoder indexes the alphabet directly; the decoder looks characters up in a reverse
 * table built from it at compile time, so the two stay in step. Malformed text yields an empty
 * optional.
 */
#include "base64.hpp"

#include <array>
#include <cstdint>

namespace poolsift::detail {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet, '=' included, so misplaced padding fails the decoder's
  // digit test.
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < ALPHABET.size(); ++i)
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> DECODE = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += ALPHABET[n >> 6 & 63];
    out += ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // Missing bytes count as zero bits: "Ma" gives the digits 19, 22, 4 and so "TWE=".
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += rest == 2 ? ALPHABET[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Empty text passes and decodes to an empty string, not to a refusal.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be padded; "=" third without "=" fourth counts as 0 and is refused
    // below.
    const std::size_t padding =
        last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (j >= 4 - padding) {
        // Zero bits stand in for padding, so the byte shifts below stay the same.
        n <<= 6;
        continue;
      }
      const std::int8_t digit = DECODE[static_cast<unsigned char>(text[i + j])];
      if (digit < 0) return std::nullopt;
      n = n << 6 | static_cast<std::uint32_t>(digit);
    }
    out += static_cast<char>(n >> 16 & 0xFF);
    if (padding < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace poolsift::detail
