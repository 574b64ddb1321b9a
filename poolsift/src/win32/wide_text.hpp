#pragma once
// UTF-8 <-> UTF-16 for the Windows APIs, which take and give wide text.
#include <string>
#include <string_view>

namespace poolsift::detail {

// Invalid UTF-8 becomes U+FFFD rather than failing: URLs and header values are
// already plain ASCII in every request the scanner makes, and open_file refuses
// a file name that is not UTF-8 before it gets here.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace poolsift::detail
