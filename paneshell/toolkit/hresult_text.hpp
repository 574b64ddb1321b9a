#pragma once
// How a failed COM call reads in an error message. Plain text code, so it
// needs no Windows header.
#include <cstdint>
#include <string>

namespace paneshell::toolkit {

// "HRESULT 0x80070002".
std::string hresult_text(std::int32_t result);

// hresult_text and, for the failures to start the web view that a user can do
// something about, what they mean: ", no WebView2 runtime is installed", ",
// the data folder cannot be written".
std::string start_failure_text(std::int32_t result);

}  // namespace paneshell::toolkit
