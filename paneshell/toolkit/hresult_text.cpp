/*
 * Turns a COM status into message text; the start-failure variant extends the plain one, adding a
 * cause for two exact codes only.
 */
#include "toolkit/hresult_text.hpp"

#include <cstdio>

namespace paneshell::toolkit {

namespace {
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) and E_ACCESSDENIED.
constexpr std::uint32_t FILE_NOT_FOUND = 0x80070002U;
constexpr std::uint32_t ACCESS_DENIED = 0x80070005U;
}  // namespace

std::string hresult_text(std::int32_t result) {
  char hex[16];
  // The unsigned cast keeps the bits, so -2147024894 prints as 0x80070002; ten characters plus the
  // terminator fit the buffer.
  std::snprintf(hex, sizeof hex, "0x%08X",
                static_cast<unsigned>(static_cast<std::uint32_t>(result)));
  return std::string("HRESULT ") + hex;
}

std::string start_failure_text(std::int32_t result) {
  std::string text = hresult_text(result);
  const auto code = static_cast<std::uint32_t>(result);
  if (code == FILE_NOT_FOUND) text += ", no WebView2 runtime is installed";
  if (code == ACCESS_DENIED) text += ", the data folder cannot be written";
  return text;
}

}  // namespace paneshell::toolkit
