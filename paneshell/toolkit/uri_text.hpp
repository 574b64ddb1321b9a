#pragma once
// Text of addresses that the backends build alike.
#include <string>
#include <string_view>

namespace paneshell::toolkit {

// `utf8` as one path segment of a URL: unreserved characters as they are,
// every other byte percent-encoded (upper-case hex).
std::string uri_path_segment(std::string_view utf8);

}  // namespace paneshell::toolkit
