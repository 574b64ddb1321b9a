#include "poolsift/errors.hpp"

namespace poolsift {

// Out-of-line destructors anchor each class's vtable and type information in
// the library, so a catch in the caller's module matches a throw in ours.
Error::~Error() = default;

#define POOLSIFT_ERROR_KIND_IMPL(Name) \
  Name::~Name() = default;             \
  const char* Name::kind() const noexcept { return #Name; }

POOLSIFT_ERROR_KIND_IMPL(ValueError)
POOLSIFT_ERROR_KIND_IMPL(TypeError)
POOLSIFT_ERROR_KIND_IMPL(KeyError)
POOLSIFT_ERROR_KIND_IMPL(IndexError)
POOLSIFT_ERROR_KIND_IMPL(AttributeError)
POOLSIFT_ERROR_KIND_IMPL(OverflowError)
POOLSIFT_ERROR_KIND_IMPL(OSError)
POOLSIFT_ERROR_KIND_IMPL(TimeoutError)
POOLSIFT_ERROR_KIND_IMPL(URLError)
POOLSIFT_ERROR_KIND_IMPL(FileExistsError)
POOLSIFT_ERROR_KIND_IMPL(CancelledError)

#undef POOLSIFT_ERROR_KIND_IMPL

JSONDecodeError::JSONDecodeError(const std::string& message, std::size_t position)
    : ValueError(message), position_(position) {}
JSONDecodeError::~JSONDecodeError() = default;
const char* JSONDecodeError::kind() const noexcept { return "JSONDecodeError"; }

HTTPError::HTTPError(int code, Headers headers, const std::string& message)
    : URLError(message), code_(code), headers_(std::move(headers)) {}
HTTPError::~HTTPError() = default;
const char* HTTPError::kind() const noexcept { return "HTTPError"; }

}  // namespace poolsift
