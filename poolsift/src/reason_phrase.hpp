#pragma once
#include <string_view>

namespace poolsift::detail {

// The standard reason phrase of an HTTP status ("Not Found" for 404), or empty
// text for a code without one. Error messages use it, so they do not depend on
// what phrase (if any) the server or the HTTP version sent.
std::string_view reason_phrase(int status) noexcept;

}  // namespace poolsift::detail
