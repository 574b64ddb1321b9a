#pragma once
// Standard base64 (RFC 4648 alphabet, with padding) for cassette bodies that are not UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace poolsift::detail {

std::string base64_encode(std::string_view bytes);
// Strict: the length is a multiple of four, '=' only as trailing padding, nothing
// outside the alphabet. Empty when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace poolsift::detail
