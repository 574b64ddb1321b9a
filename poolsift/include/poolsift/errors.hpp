#pragma once
// Error kinds. Every failure of the library is a poolsift::Error; kind() is the
// name a user may see (the scan's skip messages show it). A handler for a kind
// also catches its sub-kinds:
//   ValueError <- JSONDecodeError
//   TypeError, KeyError, IndexError, AttributeError, OverflowError
//   OSError <- TimeoutError;  OSError <- FileExistsError;  OSError <- URLError <- HTTPError
//   CancelledError: the caller stopped the operation (Scanner::cancel)
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "poolsift/export.hpp"

namespace poolsift {

using Headers = std::vector<std::pair<std::string, std::string>>;

class POOLSIFT_API Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~Error() override;
  virtual const char* kind() const noexcept = 0;
};

#define POOLSIFT_ERROR_KIND(Name, Base)         \
  class POOLSIFT_API Name : public Base {       \
   public:                                      \
    using Base::Base;                           \
    ~Name() override;                           \
    const char* kind() const noexcept override; \
  }

POOLSIFT_ERROR_KIND(ValueError, Error);
POOLSIFT_ERROR_KIND(TypeError, Error);
POOLSIFT_ERROR_KIND(KeyError, Error);
POOLSIFT_ERROR_KIND(IndexError, Error);
POOLSIFT_ERROR_KIND(AttributeError, Error);
POOLSIFT_ERROR_KIND(OverflowError, Error);
POOLSIFT_ERROR_KIND(OSError, Error);
POOLSIFT_ERROR_KIND(TimeoutError, OSError);
POOLSIFT_ERROR_KIND(URLError, OSError);
// A file that was to be made new exists already (a recording that may not replace one).
POOLSIFT_ERROR_KIND(FileExistsError, OSError);
// Not a failure of the data or the network: the scan's own handlers let it through.
POOLSIFT_ERROR_KIND(CancelledError, Error);

#undef POOLSIFT_ERROR_KIND

// A reply that is not JSON. position() is the byte offset where reading stopped.
class POOLSIFT_API JSONDecodeError : public ValueError {
 public:
  JSONDecodeError(const std::string& message, std::size_t position);
  ~JSONDecodeError() override;
  const char* kind() const noexcept override;
  std::size_t position() const noexcept { return position_; }

 private:
  std::size_t position_;
};

// A final HTTP status outside 200..299, with the reply's headers.
class POOLSIFT_API HTTPError : public URLError {
 public:
  HTTPError(int code, Headers headers, const std::string& message);
  ~HTTPError() override;
  const char* kind() const noexcept override;
  int code() const noexcept { return code_; }
  const Headers& headers() const noexcept { return headers_; }

 private:
  int code_;
  Headers headers_;
};

}  // namespace poolsift
